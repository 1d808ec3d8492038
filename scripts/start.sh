#!/usr/bin/env bash
# Installs, builds and starts Pellax. Until the desktop program exists this polls one simulated speaker with
# pellax-probe, inside a private network namespace, and says so.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install.sh"
bash "$here/scripts/build.sh" "$here/build"
echo "start: the desktop program is not built yet; polling a simulated speaker with pellax-probe instead"
exec unshare -n bash -c "ip link set lo up
  '$here/build/testing/pellax-speaker-sim' --address 127.0.0.2 --playing & sim=\$!
  sleep 0.5
  '$here/build/testing/pellax-probe' status 127.0.0.2
  kill \$sim"
