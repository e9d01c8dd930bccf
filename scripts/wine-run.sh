#!/usr/bin/env bash
# Runs a Windows program of the Windows build under Wine:
#   scripts/wine-run.sh PREFIX-BASE program.exe [args...]
# Wine's sockets are made by its server, in the server's network namespace, so
# every namespace gets a prefix (and a server) of its own: PREFIX-BASE/ns-<inode>,
# copied from a fresh prefix made once in PREFIX-BASE/template.
# WINEDEBUG=-all keeps Wine's own messages out of the program's output.
#   scripts/wine-run.sh PREFIX-BASE --prefix   makes and prints this namespace's prefix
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
if [[ ${1:-} == --prefix ]]; then echo "$prefix"; exit 0; fi
exec wine "$@"
