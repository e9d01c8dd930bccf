#!/usr/bin/env bash
# The test runner's Wine server, as root, in a private network namespace:
# with the server started as scripts/run-tests.sh starts it (wine-run.sh
# --start), the output of the namespace's first program ends when that
# program ends, while a later one runs on. Had the first program started the
# server, the server and Wine's own programs would hold its standard error,
# and a reader of its output (ctest) would wait for as long as any other
# program kept the server busy.
#   scripts/wine-output-test.sh [preset]   (default win64; needs its build)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-win64}
base=build/$preset/wine
[[ -d $base/template ]] || { echo "wine-output-test: no Windows build in build/$preset" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "wine-output-test: needs root (a network namespace)" >&2; exit 1; }
[[ ${2:-} == --inner ]] || exec unshare --net bash "$0" "$preset" --inner
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine-output.XXXXXX")
prefix=$(bash scripts/wine-run.sh "$base" --prefix)
cleanup() {
  exec 7>&- 8>&- 2>/dev/null || true
  bash scripts/wine-run.sh "$base" --stop
  rm -rf "$work" "$prefix"
}
trap cleanup EXIT
fail() { echo "wine-output-test: FAIL: $*"; exit 1; }
# Waits for a line in a file; only a hang runs out the minute.
wait_for() {
  for _ in $(seq 600); do grep -q "$1" "$2" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

bash scripts/wine-run.sh "$base" --start
mkfifo "$work/first.in" "$work/second.in"
# The first program, its output through a pipe as ctest reads it; it ends
# when it reads a line. The reader marks the end of the output.
(bash scripts/wine-run.sh "$base" cmd /c "echo first & set /p x=" <"$work/first.in" 2>&1) |
  { cat >"$work/first.out"; echo ended >"$work/first.end"; } &
exec 7>"$work/first.in"
wait_for '^first' "$work/first.out" || fail "the first program did not start"
# The second program, started while the first runs, runs on to the end.
bash scripts/wine-run.sh "$base" cmd /c "echo second & set /p x=" <"$work/second.in" >"$work/second.out" 2>&1 &
second=$!
exec 8>"$work/second.in"
wait_for '^second' "$work/second.out" || fail "the second program did not start"
echo >&7
exec 7>&-
wait_for '^ended' "$work/first.end" ||
  fail "the first program's output did not end while the second program ran"
kill -0 "$second" 2>/dev/null || fail "the second program ended before the check"
echo >&8
exec 8>&-
wait "$second" || fail "the second program failed"
echo "wine-output-test: the first program's output ended with it while a later Wine program ran"
