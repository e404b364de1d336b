#!/usr/bin/env bash
# Rebuilds asr/data/silero-v5.1.2.bin from the pinned Silero VAD 5.1.2 ONNX.
# Fetches npm package @ricky0123/vad-web@0.0.31 into a temporary directory
# (npm checks the tarball's integrity), converts dist/silero_vad_v5.onnx with
# convert_silero_vad.py (Debian's python3-onnx and python3-numpy) and writes the
# result over the committed data file. The output is reproducible byte for byte.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here/../data/silero-v5.1.2.bin}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent @ricky0123/vad-web@0.0.31 >/dev/null && tar xzf ricky0123-vad-web-0.0.31.tgz)
/usr/bin/python3 "$here/convert_silero_vad.py" "$work/package/dist/silero_vad_v5.onnx" "$out"
