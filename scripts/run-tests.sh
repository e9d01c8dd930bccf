#!/usr/bin/env bash
# Runs the suite of one build (scripts/run-tests.sh [preset] [ctest args...]).
# As root the whole suite runs inside a private network namespace with only
# loopback up, so no test can reach a real network; tests that need several
# hosts build further namespaces and veth pairs inside it. Without root only
# the tests labelled "unit" (no network at all) run, and the rest are listed.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}; shift || true
dir=build/$preset
[[ -d $dir ]] || { echo "run-tests: no build in $dir" >&2; exit 1; }
jobs=$(nproc)
# Sanitizer trees: the leaks that Qt's libraries keep to the end of the process
# are suppressed by name, in the tests and in the programs they start.
if [[ $preset == asan ]]; then
  export LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
if [[ $(id -u) -eq 0 && ${QV_IN_NETNS:-} != 1 ]]; then
  exec unshare --net --mount --propagation private -- env QV_IN_NETNS=1 "$0" "$preset" "$@"
fi
if [[ ${QV_IN_NETNS:-} == 1 ]]; then
  ip link set lo up
  # Named namespaces made by tests live in a private /run/netns.
  mkdir -p /run/netns && mount -t tmpfs none /run/netns
  # Network tests keep the protocol's own short answer windows (30 ms); on a
  # loaded machine one can miss its window, so a failed test gets one more run.
  exec ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2 "$@"
fi
echo "run-tests: not root, so only the network-free tests run; left out:"
ctest --test-dir "$dir" -N -LE '(^|:)unit(:|$)' | grep 'Test *#' | sed 's/^/  /' || true
exec ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L '(^|:)unit(:|$)' -LE 'net|root' "$@"
