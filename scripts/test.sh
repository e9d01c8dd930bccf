#!/usr/bin/env bash
# Sets up, builds the default preset and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
bash scripts/run-tests.sh default
