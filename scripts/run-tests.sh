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
# Four times as many tests at once as there are processors this run may use
# (nproc counts the ones a CPU set from taskset or a container leaves it), at
# most 32: most tests spend their time waiting on a peer or a time-out, so the
# suite's run is bound by how many run at once, not by the processors (on two
# cores, four at a time kept four tests running all along and their summed
# time stayed that of a 16-core run; beside two busy loops on the same two
# cores, eight at a time ran the default tree's suite in 120 s where four took
# 183 s, and the address sanitizer's in 289 s where four took 357 s with the
# cores to themselves, none failing). The bound keeps a large machine's
# sanitizer run within its memory.
# QV_TEST_JOBS sets another number (a whole number from 1 up).
jobs=${QV_TEST_JOBS:-$(($(nproc) * 4 < 32 ? $(nproc) * 4 : 32))}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "run-tests: QV_TEST_JOBS is not a whole number from 1 up: $jobs" >&2; exit 2; }
# Sanitizer trees: the leaks that Qt's libraries keep to the end of the process
# are suppressed by name, in the tests and in the programs they start.
if [[ $preset == asan ]]; then
  export LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
# Every test that skipped, with the reason it gives (ctest's summary names it
# without one), from the log of the run that just ended.
skip_reasons() {
  local log=$dir/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  awk '
    /: Skipped$/ { if ((getline line) > 0) reason = line; next }
    /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
      name = $4
      if (!(name in seen)) { seen[name] = 1; out[++n] = "  " name ": " (reason == "" ? "(no reason given)" : reason) }
      reason = ""
    }
    END { if (n) { print "run-tests: skipped, each with its reason:"; for (i = 1; i <= n; i++) print out[i] } }' "$log"
}
# The first try's summary, told as what it is: a test that failed there runs
# once more below, and only a failure of that run is the suite's failure.
first_try() {
  awk '
    /^[0-9]+% tests passed, [1-9][0-9]* tests? failed out of [0-9]+/ {
      print "run-tests: first try: " $4 " of " $NF " tests failed; they run once more below"; fflush(); next }
    /^The following tests FAILED:/ { print "run-tests: failed at the first try:"; fflush(); next }
    /^Errors while running CTest/ || /^Output from these tests are in:/ || /^Use "--rerun-failed/ { next }
    { print; fflush() }'
}
# CI adds up each stage's building and testing (QV_TIMES_LOG, see .ci/run):
# the outer run says how long it took, however it ends.
if [[ -n ${QV_TIMES_LOG:-} && ${QV_IN_NETNS:-} != 1 ]]; then
  started=$SECONDS
  trap 'echo "tests $((SECONDS - started))" >> "$QV_TIMES_LOG"' EXIT
fi
if [[ $(id -u) -eq 0 && ${QV_IN_NETNS:-} != 1 ]]; then
  status=0
  unshare --net --mount --propagation private -- env QV_IN_NETNS=1 "$0" "$preset" "$@" || status=$?
  exit $status
fi
if [[ ${QV_IN_NETNS:-} == 1 ]]; then
  ip link set lo up
  # Named namespaces made by tests live in a private /run/netns.
  mkdir -p /run/netns && mount -t tmpfs none /run/netns
  # A tree whose tests run under Wine (scripts/wine-run.sh makes its prefixes
  # in $dir/wine): this namespace's server runs from before the first test to
  # after the last, so that no test starts it or Wine's own programs, which
  # would hold that test's output open as long as they run (see wine-run.sh).
  if [[ -d $dir/wine ]]; then
    bash scripts/wine-run.sh "$dir/wine" --start
    trap 'bash scripts/wine-run.sh "$dir/wine" --stop' EXIT
  fi
  args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300)
  # An explicit --repeat (until-fail:N to hunt a flaky test) replaces the guard below.
  for a in "$@"; do
    if [[ $a == --repeat* ]]; then
      status=0
      ctest "${args[@]}" "$@" || status=$?
      exit $status
    fi
  done
  failed=$dir/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed"
  status=0
  ctest "${args[@]}" "$@" 2>&1 | first_try || status=$?
  skip_reasons
  ((status == 0)) && exit 0
  # A guard, not a cure: a test that fails its first try runs once more, and
  # is named, so that a test which needs it is seen and mended. QV_RERUN_LOG
  # collects the names over several runs (CI prints them at its end).
  [[ -s $failed ]] || exit 1
  [[ -n ${QV_RERUN_LOG:-} ]] && sed "s/^[0-9]*:/$preset: /" "$failed" >> "$QV_RERUN_LOG"
  echo "run-tests: the rerun of what failed at the first try:"
  status=0
  # By name: ctest's --rerun-failed takes the failed tests' numbers, which
  # name other tests when the list differs from the first try's (a run with
  # -E or -L, a Windows tree whose tests are listed under Wine).
  names=$(sed 's/^[0-9]*://; s/[][\\.^$*+?(){}|]/\\&/g' "$failed" | paste -sd '|')
  ctest "${args[@]}" --no-tests=error -R "^($names)\$" || status=$?
  if ((status == 0)); then
    echo "run-tests: passed: every test that failed at the first try passed on its rerun:"
    sed 's/^[0-9]*:/  /' "$failed"
  fi
  exit $status
fi
echo "run-tests: not root, so only the network-free tests run; left out:"
ctest --test-dir "$dir" -N -LE '(^|:)unit(:|$)' | grep 'Test *#' | sed 's/^/  /' || true
status=0
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L '(^|:)unit(:|$)' -LE 'net|root' "$@" || status=$?
skip_reasons
exit $status
