#!/usr/bin/env bash
# Prints the test programs that hold a test file whose "// labels:" marker has
# the given label (files without a marker are "unit"), so a build can make only
# what it runs. Which program a file goes into is cmake/QvTestGroups.cmake's
# rule, the one the build itself uses.
#   scripts/test-targets.sh LABEL [--x86]
# --x86 leaves out what the 32-bit tree does not build: the configuration
# program's tests and the tools' tests (the demo's and the benchmarks' helpers,
# which are 64-bit programs).
set -euo pipefail
cd "$(dirname "$0")/.."
want=${1:?usage: scripts/test-targets.sh LABEL [--x86]}
x86=OFF
[[ ${2:-} == --x86 ]] && x86=ON
cmake -DQV_LIST_LABEL="$want" -DQV_LIST_X86=$x86 -P cmake/QvTestGroups.cmake 2>&1
