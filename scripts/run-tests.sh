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
# Most tests spend their time waiting on a peer or a protocol time-out, not
# computing (the whole suite keeps about 1.5 processors busy on average), so
# a small machine runs as many at once as an eight-processor one does.
jobs=$(nproc)
((jobs < 8)) && jobs=8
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
  args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300)
  # An explicit --repeat (until-fail:N to hunt a flaky test) replaces the guard below.
  for a in "$@"; do [[ $a == --repeat* ]] && exec ctest "${args[@]}" "$@"; done
  ctest "${args[@]}" "$@" && exit 0
  # A guard, not a cure: a test that fails its first try runs once more, and
  # is named, so that a test which needs it is seen and mended. QV_RERUN_LOG
  # collects the names over several runs (CI prints them at its end).
  failed=$dir/Testing/Temporary/LastTestsFailed.log
  [[ -s $failed ]] || exit 1
  echo "run-tests: failed at the first try, run once more:"
  sed 's/^[0-9]*:/  /' "$failed"
  [[ -n ${QV_RERUN_LOG:-} ]] && sed "s/^[0-9]*:/$preset: /" "$failed" >> "$QV_RERUN_LOG"
  exec ctest "${args[@]}" --rerun-failed
fi
echo "run-tests: not root, so only the network-free tests run; left out:"
ctest --test-dir "$dir" -N -LE '(^|:)unit(:|$)' | grep 'Test *#' | sed 's/^/  /' || true
exec ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L '(^|:)unit(:|$)' -LE 'net|root' "$@"
