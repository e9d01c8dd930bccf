#!/usr/bin/env bash
# Makes the screenshots of the configuration program's windows in docs/:
#
#   hostconfig.png          the main dialog as installed (every setting group)
#   hostconfig-simple.png   the compact "Simple" layout
#   hostconfig-oem.png      the compact layout of an "OEM" installation
#   debug-monitor.png       the debug monitor while a host plays through the driver
#   spectral-graph.png      the spectrum graph of timing samples of a 1 kHz and a weaker 6 kHz
#                           component with noise (docs/debug-screenshot.sh); the graph draws
#                           frequency in Hz on its horizontal axis and no unit on its vertical one
#   status.png, status-notes.png, status-silent-peer.png, status-not-answering.png,
#   targetconfig.png, targetconfig-sinks.png,
#   targetconfig-option.png, targetconfig-wait.png, targetconfig-error.png, dmesg.png
#                           the target dialogs against a two-sink test device with
#                           long setting names: the configured sink 2, both icons
#                           dropped with their notes, the device beside a peer that
#                           answers only discovery, the device stopped under the
#                           open dialog, the rows' top and their sink
#                           groups, an option longer than its box with its tool tip,
#                           the restart countdown, a failed read, the console as it
#                           opens with a user's buttons (no "staging") (docs/target-dialog-shots.sh)
#   hostconfig-twins.png, hostconfig-twins-list.png, status-twins.png, status-twins-list.png
#                           the main dialog's and Status's target lists, closed (the long
#                           row chosen, elided, its tool tip) and open, with a second device
#                           at the same address behind another link (docs/target-dialog-shots.sh)
#   update-download.png     the Update dialog while a firmware image downloads
#   update-transfer.png     the Update dialog while the image goes into a device
#   update-error.png        the Update dialog after a long "ERROR:" text from the server
#   update-not-configured.png  the Update dialog opened without a usable update server,
#                           naming the settings file to complete (a long path elided in
#                           the middle by the status line)
#   update-long-path.png    the Update dialog whose CA file lies deep in the user's folders:
#                           the status line keeps the file's name and the reason whole
#
# Each program runs from a temporary installation made from build/default/bin
# on a virtual display (Xvfb), inside a network namespace of its own so its
# discovery reaches nothing outside. As root an emulated target answers on a
# veth pair, so the target list shows a device and a test host can play to it
# for the debug monitor's shot; otherwise the list is empty and that shot is
# left out.
# The Update dialog's shots need root as well: tools/update_dialog_shots runs
# the test update server on [::1] and a firmware device on a veth pair.
#
#   bash docs/make-screenshots.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=$ROOT/build/default/bin
OUT=$ROOT/docs

if [[ "${1:-}" == --inner ]]; then
  # Inside the namespace: $2 is the work folder.
  WORK=$2
  ip link set lo up
  if [[ -n "${TARGET_PID:-}" ]]; then
    ip link add qvh0 type veth peer name qvt0
    ip link set qvt0 netns "$TARGET_PID"
    ip link set qvh0 up
    ip -6 addr add fe80::1/64 dev qvh0 nodad
    echo up >"$WORK/link-ready"
  fi
  Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x1024x24 5>"$WORK/display" 2>"$WORK/xvfb.log" &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [[ -s "$WORK/display" ]] && break; sleep 0.05; done
  export DISPLAY=:$(head -1 "$WORK/display")
  export XDG_RUNTIME_DIR=$WORK/runtime QT_QPA_PLATFORM=xcb
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

  # shot NAME INSTALLATION [ACTION]: starts the program of the installation,
  # waits for its main window, runs the action (a shell function) and saves
  # the window named by the action (the main window by default) as NAME.png.
  shot() {
    local name=$1 inst=$2 action=${3:-}
    export XDG_CONFIG_HOME=$inst/config
    "$inst/program/quorvel_asio_configura" >"$WORK/$name.log" 2>&1 &
    local pid=$!
    local window
    window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quorvel ASIO configure$' | head -1)
    sleep 0.5
    SHOT_WINDOW=$window
    [[ -n "$action" ]] && "$action" "$window"
    import -window "$SHOT_WINDOW" "$OUT/$name.png"
    echo "screenshots: $OUT/$name.png"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  }

  # The debug monitor while a host plays through the driver to the emulated
  # target: the driver's own log lines and the fields taken from them.
  debug_monitor() {
    xdotool mousemove --window "$1" 450 141 click 1
    SHOT_WINDOW=$(timeout 30 xdotool search --sync --onlyvisible --name '^Debug$' | head -1)
    QV_REGISTRY_FILE="$WORK/registry" "$BIN/test_host" --register "$inst/program/asio_plavenor_x64.so" \
      --seconds 2 >"$WORK/host.log" 2>&1 || true
    sleep 0.5
  }

  shot hostconfig "$WORK/normal"
  shot hostconfig-simple "$WORK/simple"
  shot hostconfig-oem "$WORK/oem"
  if [[ -f "$WORK/link-ready" ]]; then shot debug-monitor "$WORK/normal" debug_monitor; fi
  if [[ $(id -u) -eq 0 && -x "$BIN/../tools/update_dialog_shots" ]]; then
    # Test hosts keep their namespaces in a private /run/netns.
    mkdir -p /run/netns && mount -t tmpfs none /run/netns
    "$BIN/../tools/update_dialog_shots" "$OUT" >"$WORK/update.log" 2>&1 || {
      echo "screenshots: the Update dialog's shots failed:" >&2
      cat "$WORK/update.log" >&2
    }
    grep '^screenshots:' "$WORK/update.log" || true
  fi
  exit 0
fi

if [[ "${1:-}" == --target ]]; then
  # The emulated target's namespace: wait for the link, then answer on it.
  WORK=$2
  for _ in $(seq 200); do ip link show qvt0 >/dev/null 2>&1 && break; sleep 0.05; done
  ip link set lo up
  ip link set qvt0 up
  ip -6 addr add fe80::2/64 dev qvt0 nodad
  exec "$BIN/target_emulator" --responder --port 30000 --interface "$(ip -o link show qvt0 | cut -d: -f1)" \
    --seconds 120
fi

[[ "${1:-}" == --no-build ]] || bash scripts/build.sh default quorvel_asio_configura lodevane asio_driver shared_files \
  target_emulator test_host update_dialog_shots >/dev/null
WORK=$(mktemp -d /tmp/quorvel-shots.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# install NAME ASIOSETTING: a program folder as an installation holds it, and
# a user file that names the emulated target when there is one.
install() {
  local inst=$WORK/$1
  mkdir -p "$inst/program" "$inst/config/PLAVENOR Quorvel"
  cp "$BIN/quorvel_asio_configura" "$BIN/lodevane" "$BIN/asio_plavenor_x64.so" "$BIN/preset.inf" \
    "$BIN/label.png" "$inst/program/"
  sed -e "s/^AsioSetting=.*/AsioSetting=$2\r/" "$BIN/setting_org.inf" >"$inst/program/setting_org.inf"
  cp "$inst/program/setting_org.inf" "$inst/config/PLAVENOR Quorvel/setting.inf"
  if [[ $(id -u) -eq 0 ]]; then
    printf 'TargetAddress=fe80::2,30000\r\nTargetPO=1\r\n' >>"$inst/config/PLAVENOR Quorvel/setting.inf"
  fi
}
install normal 'Format Buffer Cycle Latency Ether FindIP Info Phase Occupied Log'
install simple 'Simple Phase Occupied Log'
install oem 'Simple OEM Phase Occupied Log'

if [[ $(id -u) -eq 0 ]]; then
  unshare --net --mount --propagation private bash -c '
    unshare --net bash "$0" --target "$1" >"$1/target.log" 2>&1 &
    export TARGET_PID=$!
    status=0
    bash "$0" --inner "$1" || status=$?
    kill "$TARGET_PID" 2>/dev/null || true
    exit $status' "$0" "$WORK"
else
  unshare -rn bash "$0" --inner "$WORK"
fi

# A helper's output goes to a log of its own (the programs it runs print the
# libraries' log lines, such as their release numbers): only the shots it
# wrote are named here, and the whole log is shown when it fails.
# logged NAME COMMAND...: runs the command with its output in $WORK/NAME.log.
logged() {
  local name=$1
  shift
  if ! "$@" >"$WORK/$name.log" 2>&1; then
    echo "screenshots: $name failed:" >&2
    cat "$WORK/$name.log" >&2
    return 1
  fi
}

# The spectrum graph of sample datagrams (the widget alone: no dialog shows it).
if [[ $(id -u) -eq 0 ]]; then
  spectral=$WORK/spectral
  mkdir "$spectral"
  logged "the spectrum graph's shot" bash "$ROOT/docs/debug-screenshot.sh" "$ROOT/build/default" "$spectral"
  cp "$spectral/spectral-graph.png" "$OUT/"
  echo "screenshots: $OUT/spectral-graph.png"
fi

# The target dialogs (status, target configuration, console) against a test device.
if [[ $(id -u) -eq 0 ]]; then
  logged "the target dialogs' shots" bash "$ROOT/docs/target-dialog-shots.sh" "$ROOT/build/default" "$OUT"
  sed -n 's/^wrote /screenshots: /p' "$WORK/the target dialogs' shots.log"
fi
