#!/usr/bin/env bash
# Prints the test executables whose "// labels:" marker holds the given label
# (files without a marker are "unit"), so a build can make only what it runs.
#   scripts/test-targets.sh LABEL [--no-gui]
# --no-gui leaves out the configuration program's tests (the 32-bit tree has no program).
set -euo pipefail
cd "$(dirname "$0")/.."
want=$1
nogui=${2:-}
for f in tests/*/*_test.cpp; do
  lib=$(basename "$(dirname "$f")")
  [[ $nogui == --no-gui && $lib == configurator ]] && continue
  name=$(basename "$f" .cpp)
  labels=$(grep -m1 '^// labels:' "$f" | sed 's|^// labels:||' || true)
  [[ -z $labels ]] && labels=unit
  for l in $labels; do
    if [[ $l == "$want" ]]; then echo "${lib}_${name}"; break; fi
  done
done
