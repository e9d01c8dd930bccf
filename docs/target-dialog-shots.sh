#!/usr/bin/env bash
# Screenshots of the target dialogs (status*.png, targetconfig*.png, dmesg.png)
# against a test device, and of the main dialog's and Status's lists with a
# second device at the same address behind another link (hostconfig-twins*.png,
# status-twins*.png), in a private network namespace with its own Xvfb.
#   docs/target-dialog-shots.sh [build folder] [output folder]
# Defaults: build/default and docs/. Needs root (network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=${2:-docs}
program=$build/bin/target_dialog_shots
[[ -x $program ]] || { echo "target-dialog-shots: build $program first" >&2; exit 1; }
if [[ ${QV_SHOTS_NETNS:-} != 1 ]]; then
  exec unshare --net --mount --propagation private -- env QV_SHOTS_NETNS=1 "$0" "$build" "$out"
fi
ip link set lo up
mkdir -p /run/netns && mount -t tmpfs none /run/netns
# Xvfb takes a display number no other server holds and writes it to fd 5,
# so the shots never draw on a screen that another server already shows.
work=$(mktemp -d /tmp/quorvel-target-shots-x.XXXXXX)
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [[ -s $work/display ]] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
[[ -s $work/display ]] || { echo "target-dialog-shots: Xvfb did not start: $(tail -1 "$work/xvfb.log")" >&2; exit 1; }
display=:$(head -1 "$work/display")
# The main dialog's shots keep their settings and registry in a folder of their own.
home=$(mktemp -d /tmp/quorvel-target-shots.XXXXXX)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$home" "$work"' EXIT
mkdir -p "$home/config" "$home/data"
DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data \
  QV_REGISTRY_FILE=$home/data/registry "$program" "$out"
