#!/bin/bash
# A configure with nothing changed leaves every generated input of the build as it was, so the build
# that follows has nothing to do (a rewritten resource list rebuilt it and relinked every program).
# Usage: reconfigure_test.sh <source dir>
set -euo pipefail
source_dir=$1
build=$(mktemp -d "${TMPDIR:-/tmp}/reconfigure.XXXXXX")
trap 'rm -rf "$build" "$build.log"' EXIT

cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
# The pdf.js resource is the generated input that every program's link depends on.
resource=app/qrc_gp_vendor_assets.cpp
if grep -q "^build $resource" "$build/build.ninja"; then
  ninja -C "$build" "$resource" >/dev/null
fi

# Every file configure wrote, with its modification time; the generator's own manifests are rewritten
# each time and make ninja rebuild nothing.
snapshot() {
  (cd "$build" && find . -path ./CMakeFiles -prune -o -path '*/CMakeFiles' -prune -o -type f \
    ! -name build.ninja ! -name compile_commands.json ! -name .ninja_log ! -name .ninja_deps \
    -printf '%p %T@\n' | sort)
}
before=$(snapshot)
cmake -S "$source_dir" -B "$build" >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
after=$(snapshot)
rm -f "$build.log"

status=0
if [ "$before" != "$after" ]; then
  echo "FAIL: a configure with nothing changed rewrote:"
  diff <(echo "$before") <(echo "$after") | sed -n 's/^> /  /p'
  status=1
fi
if grep -q "^build $resource" "$build/build.ninja"; then
  work=$(ninja -C "$build" -n "$resource" | grep -v -e '^ninja: ' -e 'Re-checking globbed' -e 'Re-running CMake' || true)
  if [ -n "$work" ]; then
    echo "FAIL: the resource is built again after a configure:"
    echo "$work"
    status=1
  fi
fi
[ "$status" != 0 ] || echo "ok: nothing was rewritten and nothing is built again"
exit "$status"
