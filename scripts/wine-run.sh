#!/usr/bin/env bash
# Runs a Windows program of the Windows build under Wine:
#   scripts/wine-run.sh PREFIX-BASE program.exe [args...]
# Wine's sockets are made by its server, in the server's network namespace, so
# every namespace gets a prefix (and a server) of its own: PREFIX-BASE/ns-<inode>,
# copied from a fresh prefix made once in PREFIX-BASE/template.
# WINEDEBUG=-all keeps Wine's own messages out of the program's output.
#   scripts/wine-run.sh PREFIX-BASE --prefix   makes and prints this namespace's prefix
#   scripts/wine-run.sh PREFIX-BASE --start    starts this namespace's server and Wine's own
#                                              programs, which stay until --stop
#   scripts/wine-run.sh PREFIX-BASE --stop     ends them and every program of the server
#
# A Wine program that finds no server starts one, and its boot starts Wine's
# own programs (services.exe, winedevice.exe, plugplay.exe, rpcss.exe,
# explorer.exe); the server closes only its standard input and output, and a
# program that Wine starts gets the Unix standard error of the one that
# started it. So all of them hold the first program's standard error until the
# server ends, which is only once no other program of the namespace runs.
# ctest reads a test's output to its end, not only to the end of its process:
# the test that happened to come first would last until its successors left
# the server idle, through ctest's time-out on a busy run. A runner that starts
# many programs in a namespace (scripts/run-tests.sh) therefore starts the
# server here first, with nothing of a test's for its streams, and keeps it
# (-p) until it ends it; every program then finds it and its boot done.
set -euo pipefail
base=$(realpath -m "$1"); shift
export WINEDEBUG=${WINEDEBUG:--all}
ns=$(stat -L -c %i /proc/self/ns/net)
prefix=$base/ns-$ns
# A prefix belongs to the Wine that made it: with 32-bit Wine added or
# removed, or another version, every prefix is made again.
setup="$(wine --version 2>/dev/null) wine32:$(dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null || true)"
if [[ ! -f $prefix/.ready || $(cat "$prefix/.ready") != "$setup" ]]; then
  mkdir -p "$base"
  exec 9>"$base/.lock"
  flock 9
  if [[ ! -f $base/template/.ready || $(cat "$base/template/.ready") != "$setup" ]]; then
    rm -rf "$base/template" "$base"/ns-*
    WINEPREFIX=$base/template wine wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX=$base/template wineserver -w
    [[ -f $base/template/system.reg ]] || { echo "wine-run: no prefix made in $base/template" >&2; exit 1; }
    echo "$setup" >"$base/template/.ready"
  fi
  if [[ ! -f $prefix/.ready || $(cat "$prefix/.ready") != "$setup" ]]; then
    # A prefix is some 700 MB, nearly all of it Wine's own modules, which no
    # program changes: they are linked, the registry files copied.
    rm -rf "$prefix"
    cp -al "$base/template" "$prefix"
    for f in "$base"/template/*.reg; do cp --remove-destination "$f" "$prefix/"; done
  fi
  flock -u 9
  exec 9>&-
fi
export WINEPREFIX=$prefix
case ${1:-} in
--prefix) echo "$prefix"; exit 0 ;;
--start)
  # Exit 2: a server of this prefix runs already.
  st=0
  wineserver -p </dev/null >/dev/null 2>&1 || st=$?
  [[ $st == 0 || $st == 2 ]] || { echo "wine-run: the server did not start (exit $st)" >&2; exit 1; }
  # The first program of the server boots it; it has nothing to do itself.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || { echo "wine-run: the boot in $prefix failed" >&2; exit 1; }
  exit 0 ;;
--stop)
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  exit 0 ;;
esac
exec wine "$@"
