#!/usr/bin/env bash
# Builds sefta with warnings as errors and runs the whole test suite.
# This is the test command of the README and of CI. Extra arguments go to
# ctest, e.g.: bash tools/test.sh -R Variant
#
# It installs what the machine lacks (tools/deps.sh), and, unless
# SEFTA_TEST_PG_URI already names a server, starts a private PostgreSQL
# server for the run (tools/pg-test-server.sh) so the PostgreSQL backend is
# tested too; the server is stopped on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh

if [[ -z ${SEFTA_TEST_PG_URI:-} ]]; then
  pg_dir=$(mktemp -d /tmp/sefta-pg.XXXXXX)
  trap 'bash tools/pg-test-server.sh stop "$pg_dir" >/dev/null 2>&1 || true' EXIT
  SEFTA_TEST_PG_URI=$(bash tools/pg-test-server.sh start "$pg_dir")
  export SEFTA_TEST_PG_URI
fi

jobs=${SEFTA_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build -G Ninja -DSEFTA_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
