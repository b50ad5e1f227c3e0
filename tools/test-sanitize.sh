#!/usr/bin/env bash
# Builds sefta with AddressSanitizer and UndefinedBehaviorSanitizer (Debug)
# and runs the whole test suite; any leak, memory error or undefined
# behaviour fails the run. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

# Exported before the build too: test discovery runs the test programs.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

jobs=${SEFTA_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-asan -G Ninja -DSEFTA_SANITIZE=ON -DSEFTA_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" "$@"
