#!/usr/bin/env bash
# Builds the library and the `sefta` command in build/, then runs
# `sefta demo`: the typical round trip on an embedded database file
# (sefta-demo.db in the current folder unless --db FILE is given).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DSEFTA_WERROR=ON >/dev/null
cmake --build "$root/build" --target sefta_tool
exec "$root/build/bin/sefta" demo "$@"
