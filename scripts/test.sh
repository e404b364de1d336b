#!/usr/bin/env bash
# The whole test suite on a fresh machine: provision, build, run every test;
# then the same suite again with our code built under AddressSanitizer and
# UndefinedBehaviorSanitizer, where any report fails the test that caused it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${OMBRIT_CACHE:-$HOME/.cache/ombrit}
export OMBRIT_CACHE=$cache
bash "$root/scripts/build.sh"
# Nothing is set for the OpenMP runtime: the programs, and every test binary
# that links an engine, bound the spinning of ggml's waiting workers themselves
# (cmake/openmp_spin_bound.cpp), so the suite runs them as users get them.
ctest --test-dir "$root/build" --output-on-failure -j"$(nproc)" --timeout 600

echo "== sanitized build (ASan + UBSan) =="
cmake -S "$root" -B "$root/build-asan" -C "$cache/engines.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIT_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j"$(nproc)"
# The options reach every program the tests start, so a report in a child
# process turns into a failing exit status there too.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0
ctest --test-dir "$root/build-asan" --output-on-failure -j"$(nproc)" --timeout 900
