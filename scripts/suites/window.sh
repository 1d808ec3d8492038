#!/usr/bin/env bash
# The real program in its real window: the shipped build with the real page, on a private X server, inside a network
# namespace of its own whose loopback carries multicast (simulated speakers answer zone searches there). Screenshots
# go to test-output/window/. Appends "passed failed" to the file named by PELLAX_COUNTS.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
export PELLAX_BUILD_DIR=${PELLAX_BUILD_DIR:-$here/build}
counts=${PELLAX_COUNTS:-/dev/null}
for f in "$PELLAX_BUILD_DIR/desktop/vannodore-pellax" "$PELLAX_BUILD_DIR/testing/pellax-speaker-sim"; do
  [ -x "$f" ] || { echo "window: $f is not built"; echo "0 1" >> "$counts"; exit 1; }
done
rm -rf "$here/test-output/window"
export PELLAX_COUNTS=$counts
exec unshare -n -- sh -c 'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo &&
  exec dbus-run-session -- /usr/bin/python3 "$0" "$@"' "$here/desktop/tests/window/run.py" "$@"
