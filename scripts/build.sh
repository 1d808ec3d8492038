#!/usr/bin/env bash
# Builds the page (when it exists) and the C++ tree. Usage: build.sh [build-dir [cmake options...]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build}; shift || true
if [ -f "$here/web/package.json" ] && [ ! -f "$here/web/.skip-build" ]; then
  (cd "$here/web" && npm run --silent build)
fi
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
