#!/usr/bin/env bash
# Installs, builds and starts Pellax (build/desktop/vannodore-pellax).
# With a display (DISPLAY or WAYLAND_DISPLAY set) the program simply starts on it. Without one it runs headless:
# on a private X server (Xvfb) inside its own network namespace (loopback only, so nothing reaches the LAN), a
# screenshot of its window is written to test-output/pellax-start.png, and the program is closed again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
program="$here/build/desktop/vannodore-pellax"
shot="$here/test-output/pellax-start.png"

# Second stage of a headless start: already inside the namespace and its D-Bus session.
if [ "${1:-}" = "--headless-stage" ]; then
  ip link set lo up
  tmp=$(mktemp -d)
  trap 'kill "${app:-}" "${xvfb:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 1 300); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  [ -s "$tmp/display" ] || { echo "start: Xvfb did not come up" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$tmp/display")" GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
  "$program" &
  app=$!
  # The window appears once the page has asked for it; then give the page a moment to paint.
  for _ in $(seq 1 600); do
    xwininfo -name Pellax 2>/dev/null | grep -q IsViewable && break
    kill -0 "$app" 2>/dev/null || { wait "$app" && rc=0 || rc=$?; echo "start: Pellax ended early (exit $rc)" >&2; exit 1; }
    sleep 0.1
  done
  sleep 3
  mkdir -p "$(dirname "$shot")"
  window=$(xwininfo -name Pellax | awk '/Window id:/ {print $4}')
  import -window "${window:-root}" "$shot"
  echo "start: Pellax ran headless (pid $app, display $DISPLAY); screenshot of its window: $shot"
  exit 0
fi

bash "$here/scripts/install.sh"
bash "$here/scripts/build.sh" "$here/build"
[ -x "$program" ] || { echo "start: $program was not built" >&2; exit 1; }

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi
echo "start: no display; running Pellax headless on Xvfb in a private network namespace"
exec unshare -n -- dbus-run-session -- bash "$here/scripts/start.sh" --headless-stage
