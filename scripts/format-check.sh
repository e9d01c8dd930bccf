#!/usr/bin/env bash
# Checks that every C and C++ source of the clone is as clang-format writes it
# (the style is .clang-format at the root), and names each file that is not.
#   scripts/format-check.sh [--fix]
# --fix rewrites those files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  "") fix=0 ;;
  --fix) fix=1 ;;
  --help | -h) echo "usage: scripts/format-check.sh [--fix]"; exit 0 ;;
  *) echo "format-check: unknown option $1" >&2; echo "usage: scripts/format-check.sh [--fix]" >&2; exit 2 ;;
esac
tool=$(command -v clang-format-14 || command -v clang-format || true)
[[ -n $tool ]] || { echo "format-check: clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
if ((fix)); then
  "$tool" -i "${files[@]}"
  echo "format-check: ${#files[@]} files formatted"
  exit 0
fi
# One pass over every file, as many clang-formats at once as there are
# processors this run may use: each file that is not as the tool writes it
# prints its name.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 16 sh -c 'for f; do "$0" --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$tool" |
  sort)
if ((${#bad[@]})); then
  echo "format-check: ${#bad[@]} of ${#files[@]} files are not as $("$tool" --version | sed 's/.*version //') writes them:"
  printf '  %s\n' "${bad[@]}"
  echo "format-check: scripts/format-check.sh --fix rewrites them"
  exit 1
fi
echo "format-check: all ${#files[@]} files as clang-format writes them"
