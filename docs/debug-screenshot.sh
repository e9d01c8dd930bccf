#!/usr/bin/env bash
# Makes docs/debug-monitor.png and docs/spectral-graph.png: the debug monitor
# fed with the log lines of a stream start and with timing samples, and the
# spectrum graph with the traces of those samples.
#
#     docs/debug-screenshot.sh [build folder] [output folder] [font pixel size]
#
# The font is DejaVu Sans at 11 pixels by default (pass the size the program uses): at
# 12 pixels "PacketStreamSize" no longer fits its 101-pixel label.
#
# The program binds [::1]:19640, so it runs in a network namespace of its own
# (root), under a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=$(realpath "${2:-docs}")
px=${3:-11}
program=$(realpath "$build/bin/debug_screenshot")
[[ -x $program ]] || { echo "debug-screenshot: build $build first (target debug_screenshot)" >&2; exit 1; }
exec unshare --net -- sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$@"' \
  debug-screenshot env QT_QPA_PLATFORM=xcb "$program" "$out" "$px"
