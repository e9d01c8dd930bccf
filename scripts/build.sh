#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh [preset] [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}; shift || true
started=$SECONDS
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -- "$@"
# CI adds up each stage's building and testing (QV_TIMES_LOG, see .ci/run).
[[ -z ${QV_TIMES_LOG:-} ]] || echo "build $((SECONDS - started))" >> "$QV_TIMES_LOG"
