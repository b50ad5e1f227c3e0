#!/usr/bin/env bash
# Builds sefta with warnings as errors and runs the whole test suite.
# This is the test command of the README and of CI. Extra arguments go to
# ctest, e.g.: bash tools/test.sh -R Variant
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DSEFTA_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
