#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, ASan, UBSan), regenerates the
# seed corpus of one of them, and fuzzes it for a time budget. Fails on any
# crash, sanitizer report, leak, timeout, huge allocation or build error;
# the input that caused it is kept in the build folder (crash-*, leak-*,
# timeout-*, oom-*; for the stored files stored-crash-*, ...).
#
#   bash fuzz/run.sh [seconds] [target]     (default: 120 reader)
#
# Targets: "reader", the deserialization fuzzer (seeds fuzz/corpus/), and
# "stored", the stored-file fuzzer (seeds fuzz/corpus-stored/).
#
# Needs cmake, ninja, clang and clang's runtime libraries (on Debian 12:
# apt-get install cmake ninja-build clang libclang-rt-14-dev), and the
# library's own build dependencies.
#
# Environment: SEFTA_FUZZ_BUILD (build folder, default <repo>/build-fuzz),
# SEFTA_FUZZ_JOBS (parallel fuzzing jobs, default 1).
set -euo pipefail

fail() {
  echo "fuzz/run.sh: $*" >&2
  exit 1
}

budget="${1:-120}"
target="${2:-reader}"
if ! [[ "$budget" =~ ^[0-9]+$ ]] || [ "$budget" -lt 1 ] ||
    [ "$#" -gt 2 ]; then
  echo "usage: $0 [seconds] [reader|stored]" >&2
  exit 2
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SEFTA_FUZZ_BUILD:-$repo/build-fuzz}"
jobs="${SEFTA_FUZZ_JOBS:-1}"
case "$target" in
  reader)
    fuzzer=deserialize_fuzzer seeds="$repo/fuzz/corpus"
    work="$build/fuzz-corpus" prefix="" max_len=65536 ;;
  stored)
    fuzzer=stored_file_fuzzer seeds="$repo/fuzz/corpus-stored"
    work="$build/fuzz-corpus-stored" prefix="stored-" max_len=16384 ;;
  *)
    echo "usage: $0 [seconds] [reader|stored]" >&2
    exit 2 ;;
esac
if ! [[ "$jobs" =~ ^[0-9]+$ ]] || [ "$jobs" -lt 1 ]; then
  fail "SEFTA_FUZZ_JOBS must be a positive number, not '$jobs'"
fi

# What the build needs, checked before anything is built, so that a missing
# tool gives its own message rather than a link error deep in the build.
for tool in cmake ninja clang clang++; do
  command -v "$tool" >/dev/null 2>&1 ||
    fail "'$tool' not found; install cmake, ninja-build, clang and libclang-rt-14-dev"
done
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.cc" <<'EOF'
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
EOF
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cc" \
    -o "$probe/probe" 2>"$probe/log"; then
  cat "$probe/log" >&2
  fail "clang cannot link a libFuzzer target with ASan and UBSan; install" \
    "clang's runtime libraries (libclang-rt-14-dev on Debian 12)"
fi

cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSEFTA_FUZZ=ON -DSEFTA_BUILD_TESTS=OFF -DSEFTA_SANITIZE=OFF \
  -DSEFTA_WERROR=ON >/dev/null ||
  fail "configuring $build failed (a folder configured with another compiler must be removed first)"
cmake --build "$build" --target deserialize_fuzzer make_seeds \
  stored_file_fuzzer make_stored_seeds ||
  fail "building the fuzzers failed"

out="$build/out"
mkdir -p "$repo/fuzz/corpus" "$seeds" "$work"

# A huge allocation is a finding too: libFuzzer's malloc limit (the rss
# limit) reports any single allocation above 2 GiB.
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The seeds are deterministic: regenerating them leaves the committed files
# as they are unless the format changed. The stored files' seeds carry the
# reader's seeds as record data.
"$out/make_seeds" "$repo/fuzz/corpus" || fail "making the seeds failed"
if [ "$target" = stored ]; then
  "$out/make_stored_seeds" "$seeds" "$repo/fuzz/corpus" ||
    fail "making the stored files' seeds failed"
fi

# New inputs go to the work corpus in the build folder, not to the repo.
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
cd "$build"
status=0
"$out/$fuzzer" "$work" "$seeds" \
  -max_total_time="$budget" -timeout=10 -rss_limit_mb=2048 \
  -detect_leaks=1 -max_len="$max_len" -print_final_stats=1 \
  -artifact_prefix="$build/$prefix" \
  ${parallel[@]+"${parallel[@]}"} || status=$?
if [ "$status" -ne 0 ]; then
  fail "the $target fuzzer failed (exit $status); the input is in $build" \
    "(${prefix}crash-*, ${prefix}leak-*, ${prefix}timeout-*," \
    "${prefix}oom-*; with jobs see fuzz-*.log)"
fi
echo "fuzz/run.sh: no failure of the $target fuzzer in ${budget}s"
