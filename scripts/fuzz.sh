#!/usr/bin/env bash
# Builds the libFuzzer harnesses into ./build-fuzz and runs them.
#
#   scripts/fuzz.sh [HARNESS|all] [SECONDS]   fuzz (default: all, 60 s); "all"
#                                             runs the four in parallel, one
#                                             process (one core) each
#   scripts/fuzz.sh replay [HARNESS|all]      run every corpus input (seeds and
#                                             what earlier runs kept) once, e.g.
#                                             after a fix
#
# Harnesses: fuzz_request (request framing), fuzz_json (JSON reader and reply
# writer), fuzz_mt_session and fuzz_asr_session (whole sessions of the two
# programs without a model; these need the engines, as scripts/build.sh does).
#
# The seed corpus in fuzz/corpus/<name>/ is only read. New corpus entries,
# crash/hang artifacts and logs go to $OMBRIT_FUZZ_WORK (default
# /tmp/ombrit-fuzz)/<harness>/. Extra libFuzzer flags: $OMBRIT_FUZZ_FLAGS.
set -euo pipefail

# Everything runs inside main(), which bash reads whole before running it, so
# editing this file during a long run cannot derail that run.
main() {
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cache=${OMBRIT_CACHE:-$HOME/.cache/ombrit}
  export OMBRIT_CACHE=$cache
  work=${OMBRIT_FUZZ_WORK:-/tmp/ombrit-fuzz}
  build=$root/build-fuzz
  jobs=${OMBRIT_FUZZ_JOBS:-4}
  all=(fuzz_request fuzz_json fuzz_mt_session fuzz_asr_session)

  libfuzzer=/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
  if [[ ! -f $libfuzzer ]]; then
    echo "fuzz.sh: installing libclang-rt-14-dev (LLVM's libFuzzer archive)" >&2
    apt-get install -y libclang-rt-14-dev >&2
  fi

  mode=fuzz
  if [[ ${1:-} == replay ]]; then
    mode=replay
    shift
  fi
  target=${1:-all}
  seconds=${2:-60}
  if [[ $target == all ]]; then
    harnesses=("${all[@]}")
  else
    [[ " ${all[*]} " == *" $target "* ]] || { echo "fuzz.sh: unknown harness '$target'" >&2; exit 2; }
    harnesses=("$target")
  fi

  # The engines, once (scripts/build.sh re-checks them on every build).
  [[ -f $cache/READY && -f $cache/engines.cmake ]] || OMBRIT_JOBS=$jobs bash "$root/scripts/provision.sh"
  cmake -S "$root" -B "$build" -C "$cache/engines.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIT_FUZZ=ON >/dev/null
  cmake --build "$build" -j"$jobs" --target "${harnesses[@]}"

  run_one() {
    local name=$1 dir=$work/$1
    local seeds=$root/fuzz/corpus/${name#fuzz_}
    mkdir -p "$dir/corpus" "$dir/artifacts"
    local flags=(-max_len=4096 -timeout=120 -rss_limit_mb=4096 -dict="$root/fuzz/ombrit.dict"
                 -artifact_prefix="$dir/artifacts/" -print_final_stats=1)
    if [[ $mode == replay ]]; then
      "$build/fuzz/$name" "${flags[@]}" -runs=0 \
        ${OMBRIT_FUZZ_FLAGS:-} "$dir/corpus" "$seeds" 2>&1 | tee "$dir/replay.log"
    else
      "$build/fuzz/$name" "${flags[@]}" -max_total_time="$seconds" \
        ${OMBRIT_FUZZ_FLAGS:-} "$dir/corpus" "$seeds" >"$dir/fuzz.log" 2>&1
    fi
  }

  status=0
  if [[ $mode == fuzz && ${#harnesses[@]} -gt 1 ]]; then
    pids=()
    for h in "${harnesses[@]}"; do
      run_one "$h" &
      pids+=($!)
    done
    for i in "${!pids[@]}"; do
      wait "${pids[$i]}" || { echo "fuzz.sh: ${harnesses[$i]} found something: $work/${harnesses[$i]}" >&2; status=1; }
    done
  else
    for h in "${harnesses[@]}"; do
      run_one "$h" || { echo "fuzz.sh: $h found something: $work/$h" >&2; status=1; }
    done
  fi
  if [[ $mode == fuzz ]]; then
    for h in "${harnesses[@]}"; do
      echo "== $h"
      grep -E '^stat::|^Done|SUMMARY' "$work/$h/fuzz.log" || true
    done
  fi
  return $status
}

main "$@"
