#!/usr/bin/env bash
# Installs the Debian packages the project needs and the machine lacks.
#
#   bash tools/deps.sh            what building and testing on Linux needs
#   bash tools/deps.sh ci         also the extras of CI: the sanitizer and
#                                 fuzzer runtime, benchmarks against
#                                 Protocol Buffers, the Windows cross build
#                                 and Wine
#
# Each package is checked with dpkg first; apt-get update runs once, and only
# when something is missing. Adding a dependency is adding a word below.
set -euo pipefail

core=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql
  libcli11-dev nlohmann-json3-dev help2man
  python3 python3-pytest python3-venv
)
ci_extras=(
  clang libclang-rt-14-dev
  libbenchmark-dev libprotobuf-dev protobuf-compiler
  g++-mingw-w64-x86-64-posix wine64 googletest dpkg-dev tcl make lld
)

wanted=("${core[@]}")
if [[ "${1:-}" == "ci" ]]; then wanted+=("${ci_extras[@]}"); fi

installed() {
  dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'
}

missing=()
for package in "${wanted[@]}"; do
  installed "$package" || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
