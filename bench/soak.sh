#!/usr/bin/env bash
# Soak of the main job's path: the test host plays through the driver to the
# emulated target over a veth pair between two network namespaces (as a plain
# user inside a user namespace, with a user's rights), for a long time
# per case, idle and with every core loaded. Prints per case the dry-ring
# blocks (the ring ran empty, 10 ms of silence sent), the target's underruns
# (its playback clock ran out of received audio), the late cycles, the
# largest gap between two packets at the target, the datagrams its socket
# dropped, the largest late cycle and the machine's load average (the mean of
# the one-minute figure sampled through the case: the machine may be shared).
#
#   bench/soak.sh [--minutes M] [--cases "RATE/BUFFER ..."] [--loads "idle cpu"]
#                 [--latency MS] [--no-build]
#
# Defaults: 10 minutes per case; 48000/512 and 192000/128; idle and cpu (one
# busy process per core, stress-ng); the target's own latency (--latency: the
# driver's "Target Latency" setting instead). QV_DEMO_SETTINGS in the
# environment adds lines to the driver's settings file (for example
# "ThredMode=5", the worker that never sleeps). Nothing is sent outside the
# namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=10 cases="48000/512 192000/128" loads="idle cpu" build=1
while (($#)); do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --loads) loads=$2; shift 2 ;;
    --latency) export QV_DEMO_SETTINGS="${QV_DEMO_SETTINGS:-} LatencyBuffer=$(( $2 * 1000 ))"; shift 2 ;;
    --no-build) build=0; shift ;;
    *) sed -n '2,19p' "$0"; exit 2 ;;
  esac
done
if ((build)); then
  bash scripts/setup.sh
  bash scripts/build.sh default asio_driver demo_host demo_target
fi
seconds=$(awk "BEGIN { printf \"%d\", $minutes * 60 }")
log=$(mktemp /tmp/quorvel-soak.XXXXXX)
trap 'rm -f "$log" "$log.load"; [[ -n ${load_pid:-} ]] && kill "$load_pid" 2>/dev/null || true
  [[ -n ${sample_pid:-} ]] && kill "$sample_pid" 2>/dev/null || true' EXIT

field() { grep -o "$1 [-0-9.]*" "$log" | head -1 | awk '{ print $NF }'; }

echo "soak: $minutes min per case, $(nproc) cores, user $(id -un)"
printf '%-8s %-11s %-5s %8s %9s %9s %9s %10s %10s %7s %8s %s\n' load rate/buffer fmt latency dry-ring underruns late \
  largest-late largest-gap drops load-avg threads
for load in $loads; do
  for c in $cases; do
    rate=${c%/*} buffer=${c#*/}
    load_pid=""
    if [[ $load == cpu ]]; then
      stress-ng --cpu "$(nproc)" --temp-path "${TMPDIR:-/tmp}" --timeout "$((seconds + 120))s" >/dev/null 2>&1 &
      load_pid=$!
      sleep 2
    fi
    : >"$log.load"
    (while sleep 15; do cut -d' ' -f1 /proc/loadavg >>"$log.load"; done) &
    sample_pid=$!
    status=0
    bash scripts/demo.sh --no-build --soak --rate "$rate" --buffer "$buffer" --format pcm24 \
      --seconds "$seconds" >"$log" 2>&1 || status=$?
    kill "$sample_pid" 2>/dev/null || true; wait "$sample_pid" 2>/dev/null || true
    sample_pid=""
    loadavg=$(awk '{ s += $1; n++ } END { if (n) printf "%.1f", s / n; else print "-" }' "$log.load")
    [[ -n $load_pid ]] && { kill "$load_pid" 2>/dev/null || true; wait "$load_pid" 2>/dev/null || true; }
    load_pid=""
    if ! grep -q '^summary:' "$log"; then
      echo "soak: $load $c did not stream (status $status):"; sed 's/^/  /' "$log" | tail -15
      continue
    fi
    dry=$(grep -o 'dry-ring lines [0-9]*' "$log" | awk '{ print $3 }')
    late=$(grep -o '("over time") [0-9]*' "$log" | awk '{ print $3 }')
    under=$(field underruns)
    gap=$(grep -o 'largest gap between packets [0-9.]*' "$log" | awk '{ print $5 }')
    drops=$(grep -o 'target.*receive-buffer drops [0-9]*' "$log" | awk '{ print $NF }')
    lateMs=$(grep -o 'largest late cycle [0-9.]*' "$log" | awk '{ print $4 }')
    threads="raised"
    grep -q 'not allowed' "$log" && threads="fell back (see below)"
    # The latency the target was asked to keep (the user's setting, or the target's own).
    latency=$(grep -o 'CONNECTPRE_REQ latency=[0-9]*' "$log" | head -1 | awk -F= '{ printf "%g", $2 / 1000 }')
    printf '%-8s %-11s %-5s %5s ms %9s %9s %9s %7s ms %7s ms %7s %8s %s\n' "$load" "$c" pcm24 "${latency:--}" \
      "$dry" "$under" "$late" \
      "${lateMs:--}" "$gap" "$drops" "$loadavg" "$threads"
    grep -E 'Priority|not allowed' "$log" | sed 's/^ *driver: /  /' | sort -u | head -4
    hostDrops=$(grep -o 'host-side receive-buffer drops [0-9]*' "$log" | awk '{ print $NF }')
    if [[ ${hostDrops:-0} != 0 ]]; then
      echo "  host-side receive-buffer drops $hostDrops (late and dry-ring counts may be low)"
    fi
  done
done
