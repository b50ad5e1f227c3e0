#!/usr/bin/env bash
# Builds the deserialization fuzzer with clang (libFuzzer, ASan, UBSan),
# regenerates the seed corpus from real collections, and fuzzes for a time
# budget. Fails on any crash, sanitizer report, leak, timeout or build error.
#
#   bash fuzz/run.sh [seconds]        (default 120)
#
# Environment: SEFTA_FUZZ_BUILD (build folder, default <repo>/build-fuzz),
# SEFTA_FUZZ_JOBS (parallel fuzzing jobs, default 1).
set -euo pipefail

budget="${1:-120}"
if ! [[ "$budget" =~ ^[0-9]+$ ]] || [ "$budget" -lt 1 ]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SEFTA_FUZZ_BUILD:-$repo/build-fuzz}"
jobs="${SEFTA_FUZZ_JOBS:-1}"

cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSEFTA_FUZZ=ON -DSEFTA_BUILD_TESTS=OFF -DSEFTA_SANITIZE=OFF \
  -DSEFTA_WERROR=ON >/dev/null
cmake --build "$build" --target deserialize_fuzzer make_seeds

out="$build/out"
seeds="$repo/fuzz/corpus"
work="$build/fuzz-corpus"
mkdir -p "$seeds" "$work"

# A huge allocation is a finding too: libFuzzer's malloc limit (the rss
# limit) reports any single allocation above 2 GiB.
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The seeds are deterministic: regenerating them leaves the committed files
# as they are unless the format changed.
"$out/make_seeds" "$seeds"

# New inputs go to the work corpus in the build folder, not to the repo.
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
cd "$build"
"$out/deserialize_fuzzer" "$work" "$seeds" \
  -max_total_time="$budget" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 "${parallel[@]}"
