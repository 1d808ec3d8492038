#!/usr/bin/env bash
# Installs everything Pellax needs to build, run and test on Debian 12: Debian packages, then the page's npm
# packages from the committed lock file. Idempotent: whatever is already there is skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # C++ libraries
  nlohmann-json3-dev libpugixml-dev libssl-dev libcurl4-openssl-dev libboost1.81-dev libicu-dev
  libspdlog-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # C++ tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets (clang with libFuzzer and the sanitizer runtimes)
  clang libclang-rt-dev
  # runtime and test tools
  ca-certificates openssl brotli iproute2 util-linux procps psmisc xvfb xauth imagemagick dbus dbus-x11 x11-utils libxtst6
  python3 python3-websockets python3-aiosmtpd python3-gi chromium fonts-dejavu-core fonts-noto-color-emoji
  # the Debian package (scripts/package.sh) and its check
  dpkg-dev lintian
)
command -v node >/dev/null 2>&1 || apt_packages+=(nodejs npm)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "install: apt packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages (the page, and the node test clients), reinstalled only when a lock file changed.
for dir in "$here/web" "$here/testing/node"; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.pellax-lock.sha256"
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "install: npm packages in ${dir#$here/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
done
echo "install: done"
