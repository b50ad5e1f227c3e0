#!/usr/bin/env bash
# Builds sefta with ThreadSanitizer (g++, Debug) in build-tsan/ and
# runs the tests that start threads of their own under it; the first data
# race, lock-order inversion or other report fails the run
# (halt_on_error). Extra arguments go to ctest after the pattern, e.g.
#   bash tools/test-tsan.sh --repeat until-fail:3
#
# The tests: every test named *Concurren*/*Thread* (the store's
# concurrency test among them), the mutex's tests, the backends' tests
# of two writers at once, and the change notification's waits
# (RecordChanges*). Like tools/test.sh it installs what the machine
# lacks and, unless SEFTA_TEST_PG_URI names a server, starts a private
# PostgreSQL server for the run, so the PostgreSQL backend's threads are
# tested too.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh

if [[ -z ${SEFTA_TEST_PG_URI:-} ]]; then
  pg_dir=$(mktemp -d /tmp/sefta-pg.XXXXXX)
  trap 'bash tools/pg-test-server.sh stop "$pg_dir" >/dev/null 2>&1 || true' EXIT
  SEFTA_TEST_PG_URI=$(bash tools/pg-test-server.sh start "$pg_dir")
  export SEFTA_TEST_PG_URI
fi

# Exported before the build too: test discovery runs the test programs.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

# ThreadSanitizer's runtime maps its shadow memory at fixed addresses that
# kernels with more address randomisation than 28 bits may collide with;
# the tests then run without randomisation.
run=()
bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
if [[ $bits -gt 28 ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi

pattern='Concurren|Thread|RecordChanges|^MutexTest\.|SaveWaitsForAnotherWriter|WritersOfOneObjectOnSeparateConnections'

jobs=${SEFTA_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Every test program, so that a threaded test in any family is found; the
# command is not needed.
cmake -S . -B build-tsan -G Ninja -DSEFTA_SANITIZE_THREAD=ON \
  -DSEFTA_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DSEFTA_BUILD_TOOL=OFF
"${run[@]}" cmake --build build-tsan -j "$jobs"
"${run[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R "$pattern" --no-tests=error "$@"
