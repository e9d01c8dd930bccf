#!/bin/sh
# Runs one test program in a network namespace of its own with only loopback up,
# so the fixed protocol ports of parallel tests never collide. Without root (or
# when unshare is refused) the program runs as it is; the runner then only runs
# the network-free tests anyway.
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' netns-exec "$@"
fi
exec "$@"
