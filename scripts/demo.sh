#!/usr/bin/env bash
# Plays a test signal from a host through the driver to an emulated target on
# this machine, then checks what the target received.
#
#   scripts/demo.sh [--rate HZ] [--format F] [--channels N] [--buffer FRAMES]
#                   [--seconds S] [--out FILE] [--no-build] [--soak] [--windows PRESET]
#                   [--target-raw] [--help]
#
# --rate HZ        44100 or 48000 times 1, 2, 4 ... 32 (default 48000; the
#                  highest are 1411200 and 1536000: above that the driver
#                  streams DSD only); a DSD format sets its own rate (44100 x 64
#                  ... x 512), which --rate may name with it, no other
# --format F       pcm16, pcm24 (default), pcm32, float, float64; s32to16,
#                  s32to24, s32to64 (32-bit host samples the driver converts);
#                  dsd64, dsd128, dsd256, dsd512
# --channels N     1, 2 (default), 4, 6 or 8
# --buffer FRAMES  the host's buffer, a power of two from 1 to 16384 as the
#                  driver offers them (default 512); DSD: 32-bit words per
#                  channel, the host's buffer holding 32 times as many samples.
#                  It must last 20 us or more (at most 50,000 buffer switches
#                  a second): the driver fills each packet, up to 1 ms of
#                  audio, from at most 64 host buffers and sends silence for
#                  the rest
# --seconds S      whole seconds of a 1 kHz sine, 1 to 86400 (default 5)
# --out FILE       where the target's recording goes (default demo-received.wav,
#                  demo-received.raw for DSD, in the clone's folder; a relative
#                  FILE is taken from the folder the command runs in); an
#                  earlier file there is replaced only by a new complete
#                  recording
# --no-build       use the build as it is (no set-up, no build); without a
#                  build it says so at once and exits 2
# --soak           nothing is recorded or checked, only the stream's figures
#                  printed (dry-ring blocks, late cycles, the target's underruns
#                  and largest gap); refused with --out, which it would not write
# --windows P      win64 or win32: the host side is the Windows build under
#                  Wine (as root, veth layout only): regsvr32 registers the
#                  driver, test_host.exe finds it in the registry and creates
#                  it before the link to the target is up (its init fails as
#                  expected: no target yet), then demo_host.exe plays; the
#                  target and the check stay the Linux programs
# --target-raw     the target offers raw Ethernet frames (mode 4) as well, on
#                  its veth end (veth layout only); the driver takes them when
#                  its packet library can send them, else it stays on UDP. The
#                  target's line "mode N" says which it got (3: raw frames)
# --help           this text
#
# The verdict is three lines: the content check (every sample the host wrote
# arrived unchanged, in order), the stream's continuity (silence inserted where
# the stream ran dry, the target's underruns), which a listener hears as
# dropouts, and its length (the target received all S seconds asked for; a
# stream that ended early says how short). The host's summary line says how
# long its own callback took against the buffer period, and how often longer.
# The exit code is 0 when the content and the length pass and the stream had
# no dropout, 1 when the content fails (or the demo could not run: the target
# did not start, no driver), 2 for an option refused or no build with
# --no-build, 3 when the driver's init found no target, 4 when the target
# refused the stream or a stream call failed, 5 when the host could not record
# what it played (its writer fell behind: it says so and stops at once), 6
# when the stream ended short, 7 when all of it arrived but with dropouts
# (inserted silence or target underruns, which a listener hears); only a
# stream of its full length replaces the --out file.
#
# Two network namespaces joined by a veth pair, with real link-local discovery
# between them: as root, or without root inside a user namespace of its own
# (the host and the target then run with a plain user's rights: their
# priority requests are refused as a user's are). Where the system allows no
# user namespace with a veth pair: one user and network namespace, on
# loopback alone (the driver told the target's address [::1]). Nothing is
# ever sent on this machine's own interfaces.
set -euo pipefail
# A relative --out is the caller's: taken from the folder the command ran in.
CALLER_DIR=$(pwd)
cd "$(dirname "$0")/.."
ROOT=$(pwd)
INSIDE=$ROOT/scripts/demo-inside.sh

OPTIONS_NAME=demo
source scripts/options.sh

rate=48000 format=pcm24 channels=2 buffer=512 seconds=5 out="" build=1 soak=0 rate_given=0 windows="" target_raw=0
while (($#)); do
  case "$1" in
    --help | -h) help_text; exit 0 ;;
    --no-build) build=0; shift; continue ;;
    --soak) soak=1; shift; continue ;;
    --target-raw) target_raw=1; shift; continue ;;
    --rate | --format | --channels | --buffer | --seconds | --out | --windows)
      (($# >= 2)) || bad "$1 needs a value"
      value=$2
      case "$1" in
        --rate)
          # Which rates stand depends on the format, checked once all options are read.
          is_uint "$value" || bad "--rate $value: not a whole number of hertz"
          rate=$((10#$value)) rate_given=1 ;;
        --format)
          case "$value" in
            pcm16 | pcm24 | pcm32 | float | float64 | s32to16 | s32to24 | s32to64 | dsd64 | dsd128 | dsd256 | dsd512) ;;
            *) bad "--format $value: not one of the formats below" ;;
          esac
          format=$value ;;
        --channels)
          [[ $value =~ ^[12468]$ ]] || bad "--channels $value: 1, 2, 4, 6 or 8"
          channels=$value ;;
        --buffer)
          buffer_ok "$value" || bad "--buffer $value: a power of two from 1 to 16384"
          buffer=$((10#$value)) ;;
        --seconds)
          is_uint "$value" && ((10#$value >= 1 && 10#$value <= 86400)) ||
            bad "--seconds $value: whole seconds from 1 to 86400"
          seconds=$((10#$value)) ;;
        --out)
          [[ -n $value ]] || bad "--out needs a file name"
          [[ $value == /* ]] || value=$CALLER_DIR/$value
          [[ -d $value ]] && bad "--out $2: a folder, not a file"
          [[ -d $(dirname -- "$value") && -w $(dirname -- "$value") ]] ||
            bad "--out $2: its folder does not exist or cannot be written"
          out=$value ;;
        --windows)
          [[ $value == win64 || $value == win32 ]] || bad "--windows $value: win64 or win32"
          [[ $(id -u) -eq 0 ]] || bad "--windows needs root (the veth layout)"
          windows=$value ;;
      esac
      shift 2 ;;
    *) bad "unknown option: $1" ;;
  esac
done
# A soak keeps no recording, so there is nothing for --out to name.
((soak)) && [[ -n $out ]] && bad "--out with --soak: a soak records nothing (leave out --out, or --soak)"
if [[ $format == dsd* ]]; then
  # A DSD format streams at its own rate; --rate may name it, nothing else.
  if ((rate_given)) && ((rate != 44100 * ${format#dsd})); then
    bad "--rate $rate: $format streams at $((44100 * ${format#dsd})) Hz"
  fi
  rate=$((44100 * ${format#dsd}))
elif ! rate_ok "$rate"; then
  bad "--rate $rate: PCM streams at 44100 or 48000 times 1, 2, 4 ... 32 (a DSD format sets its own rate)"
fi
# The shortest buffer played: 20 us (50,000 buffer switches a second). The
# driver fills each packet, which carries up to 1 ms of audio, from at most 64
# host buffers and sends silence for the rest, so shorter buffers are heard
# as dropouts whatever the host does. For DSD a buffer frame is a 32-bit word
# per channel (32 samples).
frame_rate=$rate
[[ $format == dsd* ]] && frame_rate=$((rate / 32))
if ((buffer * 50000 < frame_rate)); then
  least=1
  while ((least * 50000 < frame_rate)); do least=$((least * 2)); done
  bad "--buffer $buffer: at $rate Hz it lasts $(awk -v b="$buffer" -v r="$frame_rate" 'BEGIN { printf "%.1f", b * 1e6 / r }') us ($((frame_rate / buffer)) buffer switches a second); buffers shorter than 20 us are heard as dropouts (the driver fills each packet, up to 1 ms of audio, from at most 64 of them): --buffer $least or more"
fi

BIN=${QV_DEMO_BIN:-$ROOT/build/default/bin}
# --no-build takes the build as it is: without one there is nothing to run,
# said at once rather than after the target's start-up wait.
if ((!build)); then
  needed=(demo_host demo_target)
  [[ -n $windows ]] || needed+=(asio_plavenor_x64.so)
  for program in "${needed[@]}"; do
    if [[ ! -f $BIN/$program ]]; then
      echo "demo: --no-build, but there is no build in $BIN ($program is missing): run scripts/demo.sh without --no-build, or bash scripts/build.sh default" >&2
      exit 2
    fi
  done
fi
# The target's own time limit, after which it stops wherever the stream is.
target_seconds=$((seconds + 60))
# Tests stop a target mid-stream, as a device switched off, once it received
# QV_DEMO_TARGET_STOP_AFTER seconds of the stream (counted in frames, so a
# slow start of the host moves nothing), and start the target's namespace
# QV_DEMO_TARGET_LATE seconds late, as a loaded machine may.
target_stop_after=""
if [[ -n ${QV_DEMO_TARGET_STOP_AFTER:-} ]]; then
  is_uint "$QV_DEMO_TARGET_STOP_AFTER" && ((10#$QV_DEMO_TARGET_STOP_AFTER >= 1)) ||
    bad "QV_DEMO_TARGET_STOP_AFTER=$QV_DEMO_TARGET_STOP_AFTER: not whole seconds from 1"
  target_stop_after=$((10#$QV_DEMO_TARGET_STOP_AFTER))
fi
target_late=0
if [[ -n ${QV_DEMO_TARGET_LATE:-} ]]; then
  is_uint "$QV_DEMO_TARGET_LATE" || bad "QV_DEMO_TARGET_LATE=$QV_DEMO_TARGET_LATE: not whole seconds"
  target_late=$((10#$QV_DEMO_TARGET_LATE))
fi

if [[ -z "$out" ]]; then
  if [[ $format == dsd* ]]; then out=$ROOT/demo-received.raw; else out=$ROOT/demo-received.wav; fi
fi
# The target writes beside the recording under a temporary name; only a
# stream that ran to its end replaces what is there.
partial=$(dirname -- "$out")/.$(basename -- "$out").$$.partial
if ((!soak)) && [[ ! -w $(dirname -- "$out") ]]; then
  echo "demo: cannot write $out (give another place with --out)" >&2
  exit 2
fi

# ---- Set-up and build ----
if ((build)); then
  bash scripts/setup.sh
  bash scripts/build.sh default asio_driver shared_files demo_host demo_target
  [[ -n $windows ]] && bash scripts/build.sh "$windows" asio_driver shared_files test_host demo_host
fi
WIN_BUILD=""
[[ -n $windows ]] && WIN_BUILD=$ROOT/build/$windows

ch_code() { case $1 in 1) echo 0x1 ;; 2) echo 0x2 ;; 4) echo 0x4 ;; 6) echo 0x8 ;; 8) echo 0x10 ;; *) echo 0 ;; esac; }
CH=$(ch_code "$channels")
if [[ $CH == 0 ]]; then echo "demo: 1, 2, 4, 6 or 8 channels"; exit 2; fi
RATES=$(( (0x6 << 32) | (0x3F << 35) ))  # 44.1/48 kHz x1 .. x32
pcm_request=32 sample=0x800 convert=0 host_format=$format dsd_mask=0
case "$format" in
  pcm16) sample=0x200; pcm_request=16 ;;
  pcm24) sample=0x400; pcm_request=24 ;;
  pcm32) sample=0x800 ;;
  float) sample=0x2000 ;;
  float64) sample=0x4000; pcm_request=64 ;;
  s32to16) sample=0x200; convert=1 ;;
  s32to24) sample=0x400; convert=1 ;;
  s32to64) sample=0x1000; convert=1 ;;
  dsd64|dsd128|dsd256|dsd512)
    mult=${format#dsd}; rate=$((44100 * mult)); host_format=dsd
    # DSD LSB first, little-endian 32-bit words, 44.1 kHz x64 .. x512.
    dsd_mask=$(( CH | 0x10000 | 0x100000 | 0x400000 | 0x2000000 | (0x2 << 32) | (0xF << 41) )) ;;
  *) echo "demo: unknown format $format"; exit 2 ;;
esac
PCM_MASK=$(( CH | sample | RATES ))
WORK=$(mktemp -d /tmp/quorvel-demo.XXXXXX)
trap 'rm -rf "$WORK"; rm -f "$partial"' EXIT
mkdir -p "$WORK/config/PLAVENOR Quorvel" "$WORK/data"
TARGET_FILE_ARG=--wav
[[ $host_format == dsd ]] && TARGET_FILE_ARG=--raw

settings="$WORK/config/PLAVENOR Quorvel/setting.inf"
# The factory file's version: a user file without it would be replaced by
# the factory file when the driver starts. The factory file is the one beside
# the driver that runs (the Windows tree's with --windows, which may be the
# only tree built), else the source the build copies it from.
factory=$BIN/setting_org.inf
[[ -n $windows ]] && factory=$WIN_BUILD/bin/setting_org.inf
[[ -f $factory ]] || factory=$ROOT/shared/setting_org.inf
version=$(grep -m1 '^Version=' "$factory" | tr -d '\r') || true
[[ -n $version ]] || { echo "demo: $factory holds no Version line" >&2; exit 1; }
{
  echo "$version"
  echo "Debug=enable"
  if ((convert)); then echo "PCMRequest=CovertS32"; else echo "PCMRequest=$pcm_request"; fi
  [[ -n ${QV_DEMO_SETTINGS:-} ]] && printf "%s\n" $QV_DEMO_SETTINGS
} >"$settings"
# Without root: the veth pair inside a user namespace when the system allows
# one, else loopback alone.
layout=veth
if [[ $(id -u) -ne 0 ]] &&
  ! unshare -r --net bash -c 'ip link add qvp0 type veth peer name qvp1' >/dev/null 2>&1; then
  layout=loopback
fi
((target_raw)) && [[ $layout == loopback ]] && bad "--target-raw needs the veth layout (root, or a user namespace with a veth pair)"
if [[ $layout == loopback ]]; then
  {
    echo "TargetAddress=::1,19642"
    echo "TargetPO=1"
    echo "InterLoopback=enable"
  } >>"$settings"
fi

env_file="$WORK/env"
cat >"$env_file" <<EOF
BIN='$BIN'
WORK='$WORK'
PCM_MASK=$PCM_MASK
DSD_MASK=$dsd_mask
RATE=$rate
CHANNELS=$channels
BUFFER=$buffer
SECONDS_PLAY=$seconds
TARGET_SECONDS=$target_seconds
TARGET_STOP_AFTER=$target_stop_after
TARGET_LATE=$target_late
HOST_FORMAT=$host_format
TARGET_FILE_ARG=$TARGET_FILE_ARG
ROOT='$ROOT'
WINDOWS='$windows'
WIN_BUILD='$WIN_BUILD'
LINK_WAIT=$([[ -n $windows ]] && echo 2400 || echo 200)
RAW_MAC=$( ((target_raw)) && echo 02:00:00:00:00:0b || true)
EOF
if ((soak)); then
  echo "TARGET_ARGS='--count-only'" >>"$env_file"
  echo "HOST_ARGS=''" >>"$env_file"
else
  echo "TARGET_ARGS='$TARGET_FILE_ARG $partial --samples $WORK/target.raw'" >>"$env_file"
  echo "HOST_ARGS='--host-out $WORK/host.raw'" >>"$env_file"
fi

if [[ $host_format == dsd ]]; then
  echo "demo: $seconds s of a 1 kHz sine, $rate Hz, $format, $channels channels, buffer $((buffer * 32)) samples" \
    "($buffer 32-bit words per channel)"
else
  echo "demo: $seconds s of a 1 kHz sine, $rate Hz, $format, $channels channels, buffer $buffer frames"
fi
status=0
if [[ $layout == veth ]]; then
  userns=()
  if [[ $(id -u) -ne 0 ]]; then
    userns=(-r)
    echo "demo: two namespaces joined by a veth pair, link-local discovery (user namespace, $(id -un)'s rights)"
  else
    echo "demo: two namespaces joined by a veth pair, link-local discovery"
  fi
  # A private mount namespace and a network namespace for the host side; the
  # target gets its own network namespace inside it.
  unshare "${userns[@]}" --net --mount --propagation private bash -c '
    set -e
    source "$1"
    (sleep "$TARGET_LATE"; exec unshare --net bash "$0" target "$1") >"$WORK/target.log" 2>&1 &
    TARGET_PID=$!
    echo "TARGET_PID=$TARGET_PID" >>"$1"
    status=0
    bash "$0" host "$1" || status=$?
    # A stream that did not run leaves the target nothing to wait for.
    ((status == 0)) || kill -TERM "$TARGET_PID" 2>/dev/null || true
    wait "$TARGET_PID" || status=1
    cat "$WORK/target.log"
    exit $status' "$INSIDE" "$env_file" | tee "$WORK/run.log" || status=$?
else
  echo "demo: loopback only (not root), inside a user and network namespace of its own"
  unshare -rn bash "$INSIDE" loopback "$env_file" | tee "$WORK/run.log" || status=$?
fi

if ((soak)); then exit $status; fi
if ((status == 6)); then
  # The host's own count: the driver stopped asking for audio before the end.
  echo "demo: length: FAIL, the stream ended short: $(sed -n 's/^short stream: //p' "$WORK/run.log" | head -1)"
  echo "demo: nothing recorded, $out left as it was" >&2
  exit $status
fi
if ((status != 0)); then
  # The host's own exit codes, told as what happened (its lines above say more).
  case $status in
    2) why="the driver is not installed or could not be created"; status=1 ;;
    3) why="the driver's init found no target" ;;
    4) why="the target refused the stream or a stream call failed" ;;
    5) why="the host could not record its own signal as fast as it played it (its writer fell behind or a write failed), so there is nothing whole to check" ;;
    *) why="the stream did not run to its end (status $status)" ;;
  esac
  echo "demo: $why; nothing recorded, $out left as it was" >&2
  exit $status
fi
"$BIN/demo_host" check --format "$host_format" --channels "$channels" --rate "$rate" --seconds "$seconds" \
  "$WORK/host.raw" "$WORK/target.raw" | tee "$WORK/check.log" || status=$?
silence=$(grep -o '[0-9]* stretches of inserted silence ([0-9]* frames, [0-9.]* ms)' "$WORK/check.log" |
  sed 's/ frames, / frames = /' || true)
underruns=$(grep -o 'demo_target: underruns [0-9]*' "$WORK/run.log" | awk '{ print $3 }' || true)
length=$(sed -n 's/^check: length: //p' "$WORK/check.log")
if grep -q '^check: content PASS' "$WORK/check.log"; then
  echo "demo: content: PASS (every sample the host wrote arrived unchanged and in order)"
else
  echo "demo: content: FAIL (samples missing or changed, listed above)"
fi
# The host's own callbacks that took longer than their buffer period (its
# summary line): with dropouts, the host may have been the one that held the
# stream up.
overran=$(sed -n 's/^summary: host callback: .*; \([0-9]*\) of [0-9]* took longer.*/\1/p' "$WORK/run.log" | head -1)
dropouts=0
if [[ ${silence%% *} == 0 && ${underruns:-0} == 0 ]]; then
  echo "demo: continuity: no dropout (0 stretches of inserted silence, 0 target underruns)"
else
  dropouts=1
  held=""
  [[ -n $overran ]] && held=" ($overran of the host's own callbacks took longer than their buffer period)"
  echo "demo: continuity: dropouts: ${silence:-? stretches of inserted silence}, ${underruns:-?} target underruns$held"
fi
if grep -q '^check: length PASS' "$WORK/check.log"; then
  echo "demo: length: PASS: ${length:-?}"
  mv -f "$partial" "$out"
  echo "demo: the target's recording is in $out"
else
  # The check says what happened: frames lost on the way inside the stream,
  # the stream ending early, or both.
  cause=$(sed -n 's/^check: length FAIL: //p' "$WORK/check.log" | head -1)
  echo "demo: length: FAIL, ${cause:-the check did not run}: ${length:-no length counted}"
  echo "demo: $out left as it was" >&2
  ((status != 0)) || status=6
fi
# A stream a listener hears break is no success, even when every sample came.
((status != 0 || !dropouts)) || status=7
exit $status
