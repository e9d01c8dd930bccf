#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build, as many at once as there are
# cores: scripts/fuzz.sh [seconds]. The seconds (160 unless given) are shared
# out by weight: the targets that drive a whole client or session over a
# scripted socket, with the most state to reach, get four shares each (the
# control-table client, with less, three); the plain parsers get fewer, the
# one-line address parser one. Before them the self-check target
# (build/fuzz/fuzz-check/ub_probe) must fail. Each target's last lines
# (inputs run, coverage "cov" and features "ft") are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-160}
declare -A weight=([find_fuzz]=4 [responder_fuzz]=4 [sync_fuzz]=4 [message_fuzz]=3 [updatelist_fuzz]=3
                   [control_fuzz]=3 [settingsfile_fuzz]=2 [updatesettings_fuzz]=2 [consoletext_fuzz]=2
                   [replybound_fuzz]=2 [debugmonitor_fuzz]=2 [ipaddress_fuzz]=1)
shopt -s nullglob
targets=(build/fuzz/fuzz/*_fuzz)
((${#targets[@]})) || { echo "fuzz: no targets in build/fuzz/fuzz" >&2; exit 1; }
shares=0
for f in "${targets[@]}"; do shares=$((shares + ${weight[$(basename "$f")]:-2})); done
# The targets that fill a Qt view keep it from input to input, so every input
# ends with more blocks allocated than freed, and libFuzzer would run the leak
# scan after each (nine tenths of their time): for them it is left off.
declare -A options=([consoletext_fuzz]=-detect_leaks=0 [debugmonitor_fuzz]=-detect_leaks=0)
# The leaks the libraries under the Qt targets keep to the process end, by name.
export LSAN_OPTIONS="suppressions=$(pwd)/fuzz/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One target: a copy of its corpus to work in, its time, its log.
one() {
  local f=$1 seconds=$2 name work
  name=$(basename "$f")
  work=$(mktemp -d)
  [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name"/. "$work"/
  if "$f" -max_total_time="$seconds" -print_final_stats=0 ${options[$name]:-} "$work" > "$logs/$name.log" 2>&1; then
    echo ok > "$logs/$name.status"
  else
    echo failed > "$logs/$name.status"
  fi
  rm -rf "$work"
}

# Self-check first: the probe has undefined behaviour on the empty input, which
# libFuzzer runs before anything else. It must fail with the sanitizer's report;
# a build where undefined behaviour is reported and the run carries on would
# let every target below pass over the same kind of fault.
probe=build/fuzz/fuzz-check/ub_probe
[[ -x $probe ]] || { echo "fuzz: no self-check target $probe (build it with the targets)" >&2; exit 1; }
if "$probe" -runs=1 -artifact_prefix="$logs/" > "$logs/ub_probe.log" 2>&1 || ! grep -q "runtime error:" "$logs/ub_probe.log"; then
  echo "fuzz: self-check FAILED: undefined behaviour does not end a run in this build" >&2
  tail -n 20 "$logs/ub_probe.log" >&2
  exit 1
fi
echo "fuzz: self-check: undefined behaviour ends a run"

jobs=$(nproc)
for f in "${targets[@]}"; do
  seconds=$((total * ${weight[$(basename "$f")]:-2} / shares))
  ((seconds > 0)) || seconds=1
  echo "fuzz: $(basename "$f") for ${seconds}s"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  one "$f" "$seconds" &
done
wait

failed=0
for f in "${targets[@]}"; do
  name=$(basename "$f")
  if [[ $(cat "$logs/$name.status" 2>/dev/null) == ok ]]; then
    echo "fuzz: $name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$logs/$name.log" | tail -n 1 | tr -s '\t ' ' ')"
  else
    echo "fuzz: $name FAILED"
    tail -n 60 "$logs/$name.log"
    failed=1
  fi
done
exit $failed
