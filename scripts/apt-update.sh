#!/usr/bin/env bash
# Fetches the package lists, waiting (up to 15 minutes) while another apt holds
# their lock: apt-get waits for dpkg's lock when told to (DPkg::Lock::Timeout),
# but gives up at once on the lists' lock, which a fresh machine's own daily
# update or a second setup may hold.
#   scripts/apt-update.sh [apt-get options...]   (run as root)
set -uo pipefail
for ((try = 1; ; try++)); do
  out=$(apt-get -o DPkg::Lock::Timeout=900 "$@" update 2>&1) && { [[ -n $out ]] && echo "$out"; exit 0; }
  if ! grep -q 'Could not get lock' <<<"$out" || ((try >= 180)); then
    echo "$out" >&2
    exit 1
  fi
  ((try == 1)) && echo "setup: the package lists are locked by another apt; waiting"
  sleep 5
done
