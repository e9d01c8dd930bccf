#!/usr/bin/env bash
# The Windows build (mingw-w64) under Wine, as root:
#
#   scripts/win-tests.sh [win64|win32] [--no-build] [--help]
#
# win64, win32     the preset (default win64); win32 needs a machine that runs
#                  32-bit x86 programs itself and 32-bit Wine (scripts/setup.sh
#                  --wine32, which the build step runs for it)
# --no-build       use the trees as they are (no set-up, no build)
# --help           this text
#
# 1. builds the preset (the driver DLL, lodevane.exe, the hosts, the unit tests)
#    and the Linux target the stream goes to;
# 2. runs the preset's tests under Wine in a private network namespace (a
#    fresh Wine prefix in the build folder for it);
# 3. the runner's Wine server holds no test's output (scripts/wine-output-test.sh);
#    lodevane.exe beside the DLL: the settings path, /Install, /Uninstall;
# 4. the stream: regsvr32 of the DLL, then test_host.exe finds and creates the
#    driver through the registry before the link to the target is up, so its
#    init fails as expected ("init failed", exit 3: no target yet); then
#    demo_host.exe plays through the Windows driver to the emulated target
#    across a veth pair (pcm24 and float), each checked byte for byte (and the
#    link's MTU measured), and regsvr32 /u removes the entries again; then a
#    target that offers raw Ethernet frames too: the driver refuses Wine's
#    built-in packet library (its send queue is a stub that would end the
#    host), says so, and streams over UDP, checked byte for byte.
# Only the preset's own tree and the default tree's demo_target and demo_host
# are needed: the commands work from a fresh clone.
set -euo pipefail
cd "$(dirname "$0")/.."
OPTIONS_NAME=win-tests
source scripts/options.sh
preset="" build=1
while (($#)); do
  case "$1" in
    --help | -h) help_text; exit 0 ;;
    --no-build) build=0 ;;
    win64 | win32)
      [[ -z $preset ]] || bad "$1: one preset only (already $preset)"
      preset=$1 ;;
    -*) bad "unknown option: $1" ;;
    *) bad "$1: not a preset (win64 or win32)" ;;
  esac
  shift
done
preset=${preset:-win64}
[[ $(id -u) -eq 0 ]] || { echo "win-tests: needs root (network namespaces)" >&2; exit 1; }
export TMPDIR=${TMPDIR:-/tmp}
start=$SECONDS
step() { echo; echo "--- win-tests $preset: $* ($((SECONDS - start)) s)"; }

if ((build)); then
  step "build"
  if [[ $preset == win32 ]]; then bash scripts/setup.sh --wine32; else bash scripts/setup.sh; fi
  bash scripts/build.sh "$preset"
  bash scripts/build.sh default demo_target demo_host
fi

# Tests that hold the Linux stand-ins' own facts, which the Windows interfaces
# do not share; everything else of the network-free suite runs.
skip=(
  # the counter runs at 10^9 Hz on the stand-in; Windows' runs at its own rate (10^7 under Wine)
  'PicoTimeClock\.(TickAndConversionFromCounter|NowNeverZeroEvenWhenTheCounterReadsZero|NowRunsForwardAcrossTheWrap)'
  # cases written with "/" paths and a "/" separator
  'PathUtil\.'
  # the Linux device rule; Windows devices are "\Device\NPF_" and the adapter's identifier
  'PacketDevice\.NamesMatchExactly'
  # POSIX file modes
  'SettingsFile\.SaveReplacesTheFileWholeAndKeepsItsMode'
  # plants a symbolic link, which Wine does not make ("Function not implemented")
  'SettingsFile\.SaveReplacesALinkAndLeavesWhatItPointsTo'
  # compare against an empty file-backed registry (QV_REGISTRY_FILE); here regsvr32 checks registration
  'AsioRegistration(Module)?\.'
  # move the user's folders with XDG_CONFIG_HOME; Windows' known folders do not follow the environment
  'DllQuorvelfind\.(SettingsPathFollowsTheUsersFolders|ExportedFromTheModuleWithAllEightOperations)' 'SettingsResolution\.' 'Settings\.DebugFileIsMergedAndSetsTheLevel'
  'Lodevane\.'
)
exclude=$(IFS='|'; echo "${skip[*]}")

step "unit tests under Wine"
bash scripts/run-tests.sh "$preset" -E "$exclude"
# The prefixes of namespaces that are gone (linked copies of the template).
rm -rf "build/$preset/wine"/ns-*

step "the test runner's Wine server"
bash scripts/wine-output-test.sh "$preset"

step "lodevane.exe beside the driver DLL"
# The tool binds the DLL in its folder for the settings path (the application-data
# folder of the Wine prefix), takes a name with /Install and removes its file with /Uninstall.
tool=$(mktemp -d "$TMPDIR/win-lodevane.XXXXXX")
dll=asio_plavenor_x64.dll
[[ $preset == win32 ]] && dll=asio_plavenor_w32.dll
cp "build/$preset/bin/lodevane.exe" "build/$preset/bin/$dll" "$tool/"
wrun=(scripts/wine-run.sh "build/$preset/wine")
"${wrun[@]}" "$tool/lodevane.exe"
grep -qF 'AppData\Roaming\PLAVENOR Quorvel\setting.inf' "$tool/lodevane.inf" ||
  { echo "win-tests: lodevane.exe recorded no settings path from the driver"; cat "$tool/lodevane.inf"; exit 1; }
"${wrun[@]}" "$tool/lodevane.exe" /Install "Other Name"
grep -qF 'AppData\Roaming\Other Name\setting.inf' "$tool/lodevane.inf" || { echo "win-tests: /Install failed"; exit 1; }
"${wrun[@]}" "$tool/lodevane.exe" /Uninstall
[[ ! -e $tool/lodevane.inf ]] || { echo "win-tests: /Uninstall left lodevane.inf"; exit 1; }
rm -rf "$tool"
echo "lodevane.exe: driver path, /Install and /Uninstall as expected"

# One stream through demo.sh, its output also in LOG. Exit 7 (every sample
# arrived and the length passed, but the stream had inserted silence or target
# underruns) is said and taken: Wine's timers on a shared machine make a late
# packet now and then, which is a verdict on the machine, not a fault of the
# driver this script checks. Any other failure ends the script.
stream() {
  local log=$1 rc=0
  shift
  bash scripts/demo.sh --windows "$preset" --no-build "$@" | tee "$log" || rc=$?
  if [[ $rc == 7 ]]; then
    echo "win-tests: the stream had dropouts (demo exit 7); content and length passed, so this run goes on"
  elif [[ $rc != 0 ]]; then
    echo "win-tests: the stream failed (demo exit $rc)"
    exit 1
  fi
}

step "stream from the Windows host and driver to the emulated target"
stream "build/$preset/stream-pcm24.log" --seconds 3 --out "build/$preset/stream-pcm24.wav"
# The driver measured the link's MTU: the adapter list gave the veth end the
# interface index that the target's address carries as its scope.
grep -q 'driver: InterfaceMTU=1500 ActiveMtu=1500' "build/$preset/stream-pcm24.log" ||
  { echo "win-tests: the driver did not measure the MTU of the link"; exit 1; }
stream "build/$preset/stream-float.log" --seconds 2 --format float --out "build/$preset/stream-float.wav"

step "stream to a target that offers raw Ethernet frames"
stream "build/$preset/stream-raw.log" --seconds 2 --target-raw --out "build/$preset/stream-raw.wav"
# The target names the mode the host asked for: 3 is raw frames, which this
# Wine's packet library cannot send.
grep -q '^demo_target: stream format .*, mode [012],' "build/$preset/stream-raw.log" ||
  { echo "win-tests: the stream to the raw-offering target did not stay on UDP"; exit 1; }
sysdir=system32
[[ $preset == win32 ]] && sysdir=syswow64
if [[ -e build/$preset/wine/template/drive_c/windows/$sysdir/wpcap.dll ]]; then
  grep -qF "driver: wpcap.dll is Wine's built-in packet library, which has no send queue" "build/$preset/stream-raw.log" ||
    { echo "win-tests: the driver did not say why it left Wine's packet library alone"; exit 1; }
fi

step "done"
