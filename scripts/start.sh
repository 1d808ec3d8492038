#!/usr/bin/env bash
# Installs, builds and starts Pellax (build/desktop/vannodore-pellax).
# With a display (DISPLAY or WAYLAND_DISPLAY set) the program simply starts on it. Without one it runs headless:
# on a private X server (Xvfb) inside its own network namespace (loopback only, so nothing reaches the LAN), a
# screenshot of its window is written to test-output/pellax-start.png, and the program is closed again. A headless
# run has no speakers to find, so it brings four simulated ones (build/testing/pellax-speaker-sim on 127.0.0.11-14,
# answering zone searches on the namespace's loopback) and keeps its settings in a temporary folder: the screenshot
# shows cards that found their zones and play, and a later run never sees those zones.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
program="$here/build/desktop/vannodore-pellax"
speaker_sim="$here/build/testing/pellax-speaker-sim"
shot="$here/test-output/pellax-start.png"

# Second stage of a headless start: already inside the namespace and its D-Bus session.
if [ "${1:-}" = "--headless-stage" ]; then
  # Loopback carries the zone search's multicast, as the window tests set it up.
  ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo
  tmp=$(mktemp -d)
  trap 'kill "${app:-}" "${xvfb:-}" "${sim:-}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
  # Folders of its own: the simulated zones never reach the settings of a real run.
  for d in config data cache; do mkdir -m 0700 "$tmp/$d"; done
  export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
  unset ProgramData
  speakers=(127.0.0.11 127.0.0.12 127.0.0.13 127.0.0.14)
  "$speaker_sim" --library 3,2,3 --playing --ssdp 127.0.0.1 --log "$tmp/speakers.jsonl" \
    $(printf -- '--address %s ' "${speakers[@]}") >"$tmp/speakers.out" 2>"$tmp/speakers.err" &
  sim=$!
  # It prints each speaker's address once all of them listen.
  for _ in $(seq 1 100); do [ "$(wc -l <"$tmp/speakers.out")" -ge ${#speakers[@]} ] && break; sleep 0.1; done
  [ "$(wc -l <"$tmp/speakers.out")" -ge ${#speakers[@]} ] || { echo "start: the simulated speakers did not start" >&2; cat "$tmp/speakers.err" >&2; exit 1; }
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
  # Then wait until a card polls its zone (it found the household), and give it a moment to show what plays.
  for _ in $(seq 1 300); do grep -q GetTransportInfo "$tmp/speakers.jsonl" 2>/dev/null && break; sleep 0.1; done
  sleep 3
  mkdir -p "$(dirname "$shot")"
  window=$(xwininfo -name Pellax | awk '/Window id:/ {print $4}')
  import -window "${window:-root}" "$shot"
  echo "start: Pellax ran headless (pid $app, display $DISPLAY); screenshot of its window: $shot"
  exit 0
fi

bash "$here/scripts/install.sh"
bash "$here/scripts/build.sh" "$here/build"
for f in "$program" "$speaker_sim"; do [ -x "$f" ] || { echo "start: $f was not built" >&2; exit 1; }; done

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi
echo "start: no display; running Pellax headless on Xvfb in a private network namespace"
exec unshare -n -- dbus-run-session -- bash "$here/scripts/start.sh" --headless-stage
