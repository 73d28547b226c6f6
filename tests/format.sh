#!/usr/bin/env bash
# Our C++ sources in the form .clang-format gives them.
#   tests/format.sh            formats the files tests/formatted names
#   tests/format.sh --all      formats every C++ source of ours
#   tests/format.sh --check    lists the files tests/formatted names that are
#                           not formatted, and fails if there are any
# tests/formatted holds one shell pattern per line (relative to the top,
# "#" starts a comment); a line "*" takes in every source. The check in
# ./dev test covers only those, so it stays green while the rest of the
# tree is not formatted yet.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mode=${1:-apply}
tool=$(command -v clang-format-19 || command -v clang-format || true)
if [[ -z $tool ]]; then
  echo "format: clang-format is not installed" >&2
  exit 1
fi

# Every C++ source of ours: not the build folders, not fuzz corpora.
ours() {
  find . \( -path './build*' -o -path './.git' -o -path './.ccache' -o -path '*/corpus' \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort
}

listed() {
  local patterns=() line file p
  while IFS= read -r line; do
    line=${line%%#*}
    line=$(echo "$line" | xargs)
    [[ -n $line ]] && patterns+=("$line")
  done <tests/formatted
  [[ ${#patterns[@]} -gt 0 ]] || return 0
  while IFS= read -r file; do
    for p in "${patterns[@]}"; do
      # shellcheck disable=SC2053
      if [[ $p == '*' || $file == $p ]]; then echo "$file"; break; fi
    done
  done < <(ours)
}

case $mode in
  --all) ours | xargs -r "$tool" -i ;;
  apply) listed | xargs -r "$tool" -i ;;
  --check)
    bad=()
    while IFS= read -r file; do
      "$tool" --dry-run -Werror "$file" >/dev/null 2>&1 || bad+=("$file")
    done < <(listed)
    if [[ ${#bad[@]} -gt 0 ]]; then
      printf 'not formatted (./dev format fixes them):\n' >&2
      printf '  %s\n' "${bad[@]}" >&2
      exit 1
    fi
    ;;
  *) echo "usage: tests/format.sh [--all | --check]" >&2; exit 2 ;;
esac
