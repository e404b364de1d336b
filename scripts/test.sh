#!/usr/bin/env bash
# The whole test suite on a fresh machine: provision, build, run every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"
# ggml's OpenMP workers spin while they wait; with every test process running
# its own pool side by side that starves the machine. Passive waiting keeps the
# suite's time bounded and changes no result.
export OMP_WAIT_POLICY=PASSIVE
ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)" --timeout 600
