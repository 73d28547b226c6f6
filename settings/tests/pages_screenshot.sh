#!/bin/sh
# Screenshots of the pages over fixture files, by default the three kept under docs/:
#   ./dev exec python3 tests/harness.py --bus --display --tools -- settings/tests/pages_screenshot.sh OUTDIR [PAGE...]
set -e
out=$(realpath "${1:-docs}")
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- about battery wallpaper
build=${TAMSEL_BUILD_ROOT:-build}
fx=$TAMSEL_TEST_TMP/fixtures
mkdir -p "$fx/backlight/panel" "$fx/power_supply/AC" "$fx/power_supply/BAT0" "$fx/wallpapers"
tool() { printf '#!/bin/sh\n%s\n' "$2" > "$TAMSEL_TOOLS/$1"; chmod +x "$TAMSEL_TOOLS/$1"; }
tool uname 'echo 6.12.8-tamsel'
tool df 'printf "Filesystem 1K-blocks Used Available Use%% Mounted on\n/dev/mmcblk0p2 61255492 18734112 39376212 33%% /\n"'
tool wpctl 'case "$1 $2" in
  "get-volume @DEFAULT_AUDIO_SINK@") echo "Volume: 0.62";;
  "get-volume @DEFAULT_AUDIO_SOURCE@") echo "Volume: 0.80 [MUTED]";;
esac'
tool nmcli 'exit 1'
tool bluetoothctl 'exit 1'
tool rfkill 'exit 0'

printf '[device]\nname = "pocket"\ndescription = "Pocket 2 (Midnight)"\n' > "$fx/device.toml"
printf 'NAME=Tamsel\nPRETTY_NAME="Tamsel 1.0 (Harbour)"\n' > "$fx/os-release"
printf 'ro.system.build.version.release=13\n' > "$fx/build.prop"
printf 'MemTotal:        3884544 kB\nMemFree:          912340 kB\n' > "$fx/meminfo"
echo 255 > "$fx/backlight/panel/max_brightness"
echo 170 > "$fx/backlight/panel/brightness"
echo Mains > "$fx/power_supply/AC/type"
for kv in type=Battery capacity=85 status=Charging health=Good temp=315 charge_full=3000000 \
          charge_full_design=3200000; do
    echo "${kv#*=}" > "$fx/power_supply/BAT0/${kv%%=*}"
done
convert -size 450x1000 gradient:'#ff9a8b-#ff6a88' "$fx/wallpapers/coral.png"
convert -size 450x1000 gradient:'#43cea2-#185a9d' "$fx/wallpapers/lagoon.png"
convert -size 450x1000 gradient:'#0f2027-#2c5364' "$fx/wallpapers/night.png"
convert -size 450x1000 gradient:'#f7971e-#ffd200' "$fx/wallpapers/sunrise.png"
convert -size 450x1000 gradient:'#8e9eab-#eef2f3' "$fx/wallpapers/mist.png"
mkdir -p "$HOME/.config/tamsel"
echo "$fx/wallpapers/lagoon.png" > "$HOME/.config/tamsel/wallpaper"

for page in "$@"; do
    "$build/settings/tests/pages-shot" "$page" "$fx" &
    pid=$!
    win=
    for i in $(seq 100); do
        win=$(xdotool search --name '^Settings$' 2>/dev/null | head -1) && [ -n "$win" ] && break
        sleep 0.1
    done
    sleep 1.5
    import -window "$win" "$out/settings-$page.png"
    kill "$pid"; wait "$pid" || true
done
