#!/usr/bin/env bash
# Prints the test executables whose "// labels:" marker holds the given label
# (files without a marker are "unit"), so a build can make only what it runs.
#   scripts/test-targets.sh LABEL [--x86]
# --x86 leaves out what the 32-bit tree does not build: the configuration
# program's tests and the tools' tests (the demo's and the benchmarks' helpers,
# which are 64-bit programs).
set -euo pipefail
cd "$(dirname "$0")/.."
want=$1
x86=${2:-}
for f in tests/*/*_test.cpp; do
  lib=$(basename "$(dirname "$f")")
  [[ $x86 == --x86 && ($lib == configurator || $lib == tools) ]] && continue
  name=$(basename "$f" .cpp)
  labels=$(grep -m1 '^// labels:' "$f" | sed 's|^// labels:||' || true)
  [[ -z $labels ]] && labels=unit
  for l in $labels; do
    if [[ $l == "$want" ]]; then echo "${lib}_${name}"; break; fi
  done
done
