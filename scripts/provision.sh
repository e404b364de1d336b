#!/usr/bin/env bash
# Provisions everything the engine build needs, idempotently, on a Debian 12 machine (as root):
#   1. the Debian packages (apt-get only when one is missing),
#   2. the newer Vulkan headers (trixie's libvulkan-dev, headers only, via a private apt configuration),
#   3. llama.cpp and whisper.cpp out of their pinned npm packages (integrity checked against deps/pins),
#   4. both engines built as static libraries (ggml CPU + Vulkan) into a cache outside the clone,
#      keyed by pin, compiler, shader compiler and build options; rebuilt only when one changes,
#   5. $OMBRIT_CACHE/engines.cmake (for `cmake -C`) and $OMBRIT_CACHE/READY.
#
# Environment:
#   OMBRIT_CACHE  cache directory (default: $HOME/.cache/ombrit)
#   OMBRIT_JOBS   parallel compile jobs per engine build (default: nproc)
set -euo pipefail

# Everything runs inside main(), which bash parses whole before running it: editing this file
# while a provision runs cannot derail the run.
main() {
  ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  # shellcheck source=../deps/pins
  source "$ROOT/deps/pins"
  source "$ROOT/scripts/provision/lib.sh"

  CACHE="${OMBRIT_CACHE:-$HOME/.cache/ombrit}"
  JOBS="${OMBRIT_JOBS:-$(nproc)}"
  mkdir -p "$CACHE"
  CACHE="$(cd "$CACHE" && pwd)"

  # One provisioning at a time per cache.
  exec 9>"$CACHE/.provision.lock"
  if ! flock -n 9; then
    log "another provision is running on $CACHE; waiting for it"
    flock 9
  fi

  START=$SECONDS
  ensure_apt_packages
  ensure_vulkan_headers        # sets VK_INCLUDE_DIR
  find_vulkan_loader           # sets VK_LIBRARY
  compute_toolchain_id         # sets TOOLCHAIN_ID

  engine_key llama            # sets LLAMA_PREFIX (and LLAMA_NEEDS_BUILD)
  engine_key whisper          # sets WHISPER_PREFIX (and WHISPER_NEEDS_BUILD)

  if [[ $LLAMA_NEEDS_BUILD == 1 || $WHISPER_NEEDS_BUILD == 1 ]]; then
    rm -f "$CACHE/READY"   # until the new engines are in place
  fi

  pids=()
  names=()
  if [[ $LLAMA_NEEDS_BUILD == 1 ]]; then
    ensure_llama_source
    build_engine llama "$LLAMA_SRC" "$LLAMA_PREFIX" & pids+=($!); names+=(llama)
  fi
  if [[ $WHISPER_NEEDS_BUILD == 1 ]]; then
    ensure_whisper_source
    build_engine whisper "$WHISPER_SRC" "$WHISPER_PREFIX" & pids+=($!); names+=(whisper)
  fi
  failed=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      log "engine build failed: ${names[$i]} (log: $CACHE/build/${names[$i]}.log)"
      tail -n 40 "$CACHE/build/${names[$i]}.log" >&2 || true
      failed=1
    fi
  done
  [[ $failed == 0 ]] || die "engine build failed"

  write_engines_cmake
  prune_old_engines
  log "done in $((SECONDS - START)) s: $CACHE/engines.cmake"
}

main "$@"
