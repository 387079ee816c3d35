#!/bin/sh
# Runs a test in a network namespace of its own with only loopback up, so the fixed default ports
# it binds are free whatever else runs on the machine. As root (CI) a plain network namespace; as a
# normal user inside a user namespace of its own as well.
set -eu
if [ "$(id -u)" -eq 0 ]; then
  flags=-n
else
  flags=-rn
fi
exec unshare $flags sh -c 'ip link set lo up && exec "$@"' sh "$@"
