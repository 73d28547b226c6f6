#!/bin/sh
# Screenshots of the main list in light and dark, with fake radio tools:
#   ./dev exec python3 tests/harness.py --bus --display --tools -- settings/tests/screenshot.sh OUTDIR
set -e
out=${1:-docs}
build=${TAMSEL_BUILD_ROOT:-build}
tool() { printf '#!/bin/sh\n%s\n' "$2" > "$TAMSEL_TOOLS/$1"; chmod +x "$TAMSEL_TOOLS/$1"; }
tool nmcli 'case "$*" in
  "-t -f WIFI,WWAN radio all") echo "enabled:enabled";;
  "radio wifi") echo enabled;;
  "-t -f NAME,TYPE connection show --active") echo "Home Network:802-11-wireless";;
  "-t -f TYPE device") printf "wifi\ngsm\nloopback\n";;
esac'
tool bluetoothctl 'case "$1" in show) printf "Controller 00:11:22:33:44:55\n\tPowered: yes\n";; esac'
tool rfkill 'exit 0'
for scheme in light dark; do
    ADW_DEBUG_COLOR_SCHEME=prefer-$scheme USER=${USER:-user} "$build/settings/settings" &
    pid=$!
    win=
    for i in $(seq 100); do
        win=$(xdotool search --onlyvisible --name '^Settings$' 2>/dev/null | tail -1) && [ -n "$win" ] && break
        sleep 0.1
    done
    sleep 1.5
    eval "$(xdotool getwindowgeometry --shell "$win")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/settings-$scheme.png"
    kill "$pid"; wait "$pid" || true
done
