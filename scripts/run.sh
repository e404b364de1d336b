#!/usr/bin/env bash
# Provisions and builds, then starts a sidecar on this terminal: type one JSON
# request per line (e.g. {"cmd":"ping"}), replies appear on standard output.
#   bash scripts/run.sh        # ombrit-mt
#   bash scripts/run.sh asr    # ombrit-asr
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"
case "${1:-mt}" in
  mt) program=$root/build/mt/ombrit-mt ;;
  asr) program=$root/build/asr/ombrit-asr ;;
  *) echo "usage: $0 [mt|asr]" >&2; exit 2 ;;
esac
echo "ready: $program (one JSON request per line; end with Ctrl-D or {\"cmd\":\"sair\"})" >&2
exec "$program"
