#!/bin/sh
# Runs a test program with a temporary folder of its own (TMPDIR) and removes that folder when the
# program ends, however it ends: a test that crashes or aborts, or whose children still write after
# it, leaves nothing in /tmp.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/gp-test-XXXXXX") || exit 1
# Helpers that drop privileges (nginx workers, mosquitto as root) must reach their folders inside it.
chmod 755 "$dir"
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
TMPDIR=$dir "$@"
