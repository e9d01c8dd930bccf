#!/usr/bin/env bash
# Soak of the main job's path: the test host plays pcm24 through the driver to
# the emulated target over a veth pair between two network namespaces (with
# --user as that plain user inside a user namespace, with a user's rights),
# for a long time per case, idle and with every core loaded. Beside each case
# cyclictest measures the machine's own wake-ups over the same minutes, with
# the same rights (at the worker's real-time priority 40; with --user as an
# ordinary thread) and without a wake-latency request of its own, so that the
# driver's late cycles read against what the machine allows.
#
#   bench/soak.sh [--minutes M] [--cases "RATE/BUFFER ..."] [--loads "idle cpu"]
#                 [--latency MS] [--user NAME] [--no-build] [--help]
#
# --minutes M      minutes per case, a number above 0 (default 10; 0.5 = 30 s)
# --cases LIST     RATE/BUFFER pairs: RATE 44100 or 48000 times 1, 2 ... 32,
#                  BUFFER a power of two from 1 to 16384 (default
#                  "48000/512 192000/128")
# --loads LIST     idle, cpu (one busy process per core, stress-ng), or both
#                  (default "idle cpu")
# --latency MS     the driver's "Target Latency" setting, 1 to 1000 ms (default:
#                  the target's own latency, 10 ms)
# --user NAME      (as root) stream as that plain user, with a user's rights;
#                  cyclictest, which a plain user may not start, runs as root
#                  with an ordinary thread's rights beside it
# --no-build       use the build as it is
# --help           this text
#
# QV_DEMO_SETTINGS in the environment adds lines to the driver's settings file
# (for example "ThredMode=5", the worker that never sleeps). Nothing is sent
# outside the namespaces.
#
# The table, one row per case:
#   load, rate/buffer  the case
#   latency ms         the latency the target was asked to keep (ms)
#   dry-ring           blocks the driver's ring had no audio for (each sent
#                      10 ms of silence): count
#   underruns          times the target's playback clock ran out of received
#                      audio (a listener hears each as a gap): count
#   late >1/>5/>10     the driver's late cycles (its worker woke past a cycle's
#                      send time) by more than 1, 5 and 10 ms: counts of
#                      cycles, not of holds (after a hold of D ms the worker
#                      catches up two cycles at a time: about D/2 late cycles)
#   late max ms        the largest late cycle (ms)
#   machine >1/>5/>10  cyclictest's wake-ups (1 ms interval) later than 1, 5
#                      and 10 ms: counts
#   machine max ms     cyclictest's largest wake-up latency (ms)
#   ratio              the driver's largest late cycle over cyclictest's
#                      maximum (the maxima compare; the counts only roughly)
#   gap ms             the largest gap between two packets at the target (ms)
#   drops              datagrams the target's socket dropped: count
#   load               the mean one-minute load average through the case (the
#                      machine may be shared)
#   verdict            "met" for the goal of 0 dry-ring blocks and 0 underruns,
#                      else "missed"
# Below each row: the thread priorities in force and whether the driver held
# the wake-latency request. Exit code 1 when a case did not stream.
set -euo pipefail
cd "$(dirname "$0")/.."

OPTIONS_NAME=soak
source scripts/options.sh

minutes=10 cases="48000/512 192000/128" loads="idle cpu" build=1 latency="" as_user=""
while (($#)); do
  case "$1" in
    --help | -h) help_text; exit 0 ;;
    --no-build) build=0; shift; continue ;;
    --minutes | --cases | --loads | --latency | --user) (($# >= 2)) || bad "$1 needs a value" ;;
    *) bad "unknown option: $1" ;;
  esac
  value=$2
  case "$1" in
    --minutes)
      [[ $value =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v m="$value" 'BEGIN { exit !(m * 60 >= 1 && m <= 1440) }' ||
        bad "--minutes $value: a number of minutes above 0 (at least 1 s, at most 1440)"
      minutes=$value ;;
    --cases)
      [[ -n ${value// /} ]] || bad "--cases needs at least one RATE/BUFFER"
      for c in $value; do
        [[ $c == */* ]] || bad "--cases $c: RATE/BUFFER, for example 48000/512"
        r=${c%%/*} b=${c#*/}
        rate_ok "$r" || bad "--cases $c: rate $r is not 44100 or 48000 times 1, 2, 4 ... 32"
        buffer_ok "$b" || bad "--cases $c: buffer $b is not a power of two from 1 to 16384"
      done
      cases=$value ;;
    --loads)
      [[ -n ${value// /} ]] || bad "--loads needs idle, cpu or both"
      for l in $value; do [[ $l == idle || $l == cpu ]] || bad "--loads $l: idle or cpu"; done
      loads=$value ;;
    --latency)
      is_uint "$value" && ((10#$value >= 1 && 10#$value <= 1000)) || bad "--latency $value: whole ms from 1 to 1000"
      latency=$((10#$value)) ;;
    --user)
      [[ $(id -u) -eq 0 ]] || bad "--user $value: only root can stream as another user"
      uid=$(id -u -- "$value" 2>/dev/null) || bad "--user $value: no such user"
      ((uid != 0)) || bad "--user $value: a plain user, not root"
      as_user=$value ;;
  esac
  shift 2
done
[[ -n $latency ]] && export QV_DEMO_SETTINGS="${QV_DEMO_SETTINGS:-} LatencyBuffer=$((latency * 1000))"
command -v cyclictest >/dev/null || bad "cyclictest is missing (Debian's rt-tests; bash scripts/setup.sh installs it)"
[[ $loads != *cpu* ]] || command -v stress-ng >/dev/null || bad "stress-ng is missing (bash scripts/setup.sh installs it)"

if ((build)); then
  bash scripts/setup.sh
  bash scripts/build.sh default asio_driver demo_host demo_target
fi
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 0.5 }')
log=$(mktemp /tmp/quorvel-soak.XXXXXX)
trap 'rm -f "$log" "$log.load" "$log.cyclic"; [[ -n ${load_pid:-} ]] && kill "$load_pid" 2>/dev/null || true
  [[ -n ${sample_pid:-} ]] && kill "$sample_pid" 2>/dev/null || true
  [[ -n ${cyclic_pid:-} ]] && kill "$cyclic_pid" 2>/dev/null || true' EXIT

field() { grep -o "$1 [-0-9.]*" "$log" | head -1 | awk '{ print $NF }'; }
# cyclictest: with root's rights at the worker's priority with memory locked,
# for a plain user an ordinary thread; no latency request of its own
# (--laptop). It needs root to start at all.
cyclic_args=(-q -i 1000 -h 20000 --laptop)
if [[ -n $as_user ]]; then cyclic_args+=(--policy=other); else cyclic_args+=(-m -p 40); fi
run_as=()
[[ -n $as_user ]] && run_as=(runuser -u "$as_user" -- env QV_DEMO_BIN="${QV_DEMO_BIN:-}" QV_DEMO_SETTINGS="${QV_DEMO_SETTINGS:-}")
streamer=${as_user:-$(id -un)}

echo "soak: $minutes min per case, $(nproc) cores, user $streamer, $(date -u '+%Y-%m-%d %H:%M UTC')"
if [[ $(id -u) -ne 0 ]]; then
  echo "soak: not root: cyclictest cannot start (it needs real-time rights even for an ordinary thread);"
  echo "      as root, --user $(id -un) streams as this user with cyclictest beside it"
fi
fmt='%-5s %-11s %7s %8s %9s %14s %8s %17s %8s %6s %7s %5s %5s %s\n'
printf "$fmt" load rate/buffer latency dry-ring underruns 'late >1/>5/>10' 'late' 'machine >1/>5/>10' machine \
  ratio gap drops load verdict
printf "$fmt" '' '' ms blocks count counts 'max ms' counts 'max ms' '' ms count avg ''
failed=0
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
    # The stream takes a few seconds to start: cyclictest runs over its minutes.
    cyclic_pid=""
    : >"$log.cyclic"
    if [[ $(id -u) -eq 0 ]]; then
      cyclictest "${cyclic_args[@]}" -D "$((seconds + 3))" >"$log.cyclic" 2>&1 &
      cyclic_pid=$!
    fi
    status=0
    "${run_as[@]}" bash scripts/demo.sh --no-build --soak --rate "$rate" --buffer "$buffer" --format pcm24 \
      --seconds "$seconds" >"$log" 2>&1 || status=$?
    [[ -n $cyclic_pid ]] && { wait "$cyclic_pid" 2>/dev/null || true; }
    cyclic_pid=""
    kill "$sample_pid" 2>/dev/null || true; wait "$sample_pid" 2>/dev/null || true
    sample_pid=""
    loadavg=$(awk '{ s += $1; n++ } END { if (n) printf "%.1f", s / n; else print "-" }' "$log.load")
    [[ -n $load_pid ]] && { kill "$load_pid" 2>/dev/null || true; wait "$load_pid" 2>/dev/null || true; }
    load_pid=""
    # Histogram rows "LATENCY_US COUNT"; wake-ups past its 20 ms end are overflows.
    machine=$(awk '
      /^# Max Latencies:/ { max = $4 + 0 }
      /^# Histogram Overflows:/ { over = $4 + 0 }
      /^[0-9]+ +[0-9]+$/ { us = $1 + 0; n = $2 + 0; if (us > 1000) a += n; if (us > 5000) b += n; if (us > 10000) c += n }
      END { if (max == "") { print "- - - -"; exit } printf "%d %d %d %.3f\n", a + over, b + over, c + over, max / 1000 }' \
      "$log.cyclic")
    read -r m1 m5 m10 mmax <<<"$machine"
    if ! grep -q '^summary:' "$log"; then
      echo "soak: $load $c did not stream (status $status):"; sed 's/^/  /' "$log" | tail -15
      failed=1
      continue
    fi
    dry=$(grep -o 'dry-ring lines [0-9]*' "$log" | awk '{ print $3 }')
    under=$(field underruns)
    gap=$(grep -o 'largest gap between packets [0-9.]*' "$log" | awk '{ print $5 }')
    drops=$(grep -o 'target.*receive-buffer drops [0-9]*' "$log" | awk '{ print $NF }')
    lateMs=$(grep -o 'largest late cycle [0-9.]*' "$log" | awk '{ print $4 }')
    late=$(grep -o 'late cycles over 1 ms [0-9]*, over 5 ms [0-9]*, over 10 ms [0-9]*' "$log" |
      awk '{ gsub(",", ""); print $6 "/" $10 "/" $14 }')
    ratio=$(awk -v d="${lateMs:-0}" -v m="${mmax:--}" 'BEGIN { if (m == "-" || m + 0 == 0) print "-"; else printf "%.1f", d / m }')
    verdict=missed
    [[ $dry == 0 && $under == 0 ]] && verdict=met
    # The latency the target was asked to keep (the user's setting, or the target's own).
    lat=$(grep -o 'CONNECTPRE_REQ latency=[0-9]*' "$log" | head -1 | awk -F= '{ printf "%g", $2 / 1000 }')
    printf "$fmt" "$load" "$c" "${lat:--}" "$dry" "$under" "${late:--}" "${lateMs:--}" "$m1/$m5/$m10" "$mmax" \
      "$ratio" "$gap" "$drops" "$loadavg" "$verdict"
    threads=$(grep -E 'Priority|not allowed' "$log" | sed 's/^ *driver: //' | sort -u | paste -sd ';' -)
    echo "  threads: ${threads:-?}"
    if grep -q 'wake-latency request held' "$log"; then
      echo "  wake-latency request: held"
    elif grep -q 'no wake-latency request' "$log"; then
      echo "  wake-latency request: not held ($(grep -o 'no wake-latency request ([^)]*)' "$log" | head -1 | sed 's/.*(\(.*\))/\1/'))"
    else
      echo "  wake-latency request: none (this driver asks for none)"
    fi
    hostDrops=$(grep -o 'host-side receive-buffer drops [0-9]*' "$log" | awk '{ print $NF }')
    if [[ ${hostDrops:-0} != 0 ]]; then
      echo "  host-side receive-buffer drops $hostDrops (late and dry-ring counts may be low)"
    fi
  done
done
# A case that did not stream is a failed soak; a missed goal is its row's verdict.
exit $failed
