#!/usr/bin/env bash
# Installs what the project needs (system packages, pinned engines, cached
# outside the clone), then configures and builds everything into ./build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${OMBRIT_CACHE:-$HOME/.cache/ombrit}
export OMBRIT_CACHE=$cache

bash "$root/scripts/provision.sh"

cmake -S "$root" -B "$root/build" -C "$cache/engines.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)"
