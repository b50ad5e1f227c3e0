#!/usr/bin/env bash
# Cross-builds sefta for 64-bit Windows with mingw-w64: sefta.dll with its
# import library, the test programs and the sefta command, in build-win/.
#
#   bash tools/build-windows.sh [target...]   (default: everything)
#
# What the build needs from outside comes from Debian alone and is made once,
# then kept in build-win/deps/ (SEFTA_WIN_DEPS moves it):
#   sqlite/   SQLite from Debian's sqlite3 source package (apt-get source
#             through a private apt configuration with deb-src entries for
#             the suites this machine uses), made into the amalgamation with
#             the native compiler and tclsh, then compiled for Windows;
#   gtest/    GoogleTest and GoogleMock from /usr/src/googletest (package
#             googletest), compiled for Windows;
#   headers/  the header-only CLI11 and nlohmann-json of the sefta command,
#             seen without the rest of /usr/include.
# docs/windows.md tells why each piece is made this way.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${SEFTA_WIN_BUILD:-$root/build-win}
deps=${SEFTA_WIN_DEPS:-$build/deps}
jobs=${SEFTA_JOBS:-$(nproc 2>/dev/null || echo 2)}
triplet=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake

log() { printf '[build-windows %3ds] %s\n' "$SECONDS" "$*"; }
die() { printf '[build-windows] error: %s\n' "$*" >&2; exit 1; }

for tool in "$triplet-gcc-posix" "$triplet-g++-posix" "$triplet-ar" cmake ninja \
            make tclsh cc apt-get dpkg-source; do
  command -v "$tool" >/dev/null || die "$tool is missing (see docs/windows.md)"
done
[[ -f /usr/src/googletest/CMakeLists.txt ]] ||
  die "/usr/src/googletest is missing (package googletest)"
mkdir -p "$build" "$deps"

# ---- SQLite -----------------------------------------------------------------

# The options of Debian's own libsqlite3 build (debian/rules), so that the
# DLL's SQLite behaves as the Linux library's does; a change here rebuilds it.
sqlite_defines=(
  -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
  -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS
  -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY
  -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
  -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
  -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
  -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1
  -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK
  -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB
  -DSQLITE_MAX_VARIABLE_NUMBER=250000
)
sqlite_cflags=(-O2 -fno-strict-aliasing "${sqlite_defines[@]}")

# deb-src lines for every enabled deb entry of this machine's apt sources.
deb_src_lines() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    awk '
      function flush(   i, j, n, m, uri, suite, opts) {
        if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
          opts = signed != "" ? "[signed-by=" signed "] " : ""
          n = split(uris, uri, " "); m = split(suites, suite, " ")
          for (i = 1; i <= n; i++)
            for (j = 1; j <= m; j++)
              print "deb-src " opts uri[i] " " suite[j] " " components
        }
        types = uris = suites = components = signed = enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      {
        key = $1; sub(/:$/, "", key); $1 = ""; sub(/^[[:space:]]+/, "")
        if (key == "Types") types = $0
        else if (key == "URIs") uris = $0
        else if (key == "Suites") suites = $0
        else if (key == "Components") components = $0
        else if (key == "Signed-By") signed = $0
        else if (key == "Enabled") enabled = $0
      }
      END { flush() }
    ' "$file"
  done
}

# Debian's sqlite3 source package, unpacked with its patches applied, into
# $deps/sqlite-src. A private apt configuration keeps the system's sources
# and package lists as they are.
fetch_sqlite_source() {
  [[ -f $deps/sqlite-src/tool/mksqlite3c.tcl ]] && return
  log "fetching Debian's sqlite3 source package"
  local apt_dir
  apt_dir=$(mktemp -d "$deps/apt.XXXXXX")
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
           "$apt_dir/src"
  deb_src_lines >"$apt_dir/sources.list"
  [[ -s $apt_dir/sources.list ]] || die "no deb entries in the apt sources"
  local apt=(apt-get -q
    -o Dir::Etc::SourceList="$apt_dir/sources.list"
    -o Dir::Etc::SourceParts="$apt_dir/parts"
    -o Dir::State::Lists="$apt_dir/lists"
    -o Dir::Cache="$apt_dir/cache"
    -o APT::Sandbox::User=root)
  "${apt[@]}" update >"$apt_dir/update.log" 2>&1 ||
    { cat "$apt_dir/update.log" >&2; die "apt-get update of the deb-src entries failed"; }
  # The same version as the Linux library's SQLite when the archive has it.
  local version
  version=$(dpkg-query -W -f='${source:Version}' libsqlite3-0 2>/dev/null || true)
  (
    cd "$apt_dir/src"
    { [[ -n $version ]] && "${apt[@]}" source "sqlite3=$version"; } ||
      "${apt[@]}" source sqlite3
  ) >"$apt_dir/source.log" 2>&1 ||
    { cat "$apt_dir/source.log" >&2; die "apt-get source sqlite3 failed"; }
  local unpacked
  unpacked=$(find "$apt_dir/src" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)
  [[ -n $unpacked ]] || die "apt-get source sqlite3 unpacked nothing"
  rm -rf "$deps/sqlite-src"
  mv "$unpacked" "$deps/sqlite-src"
  cp "$apt_dir"/src/*.dsc "$deps/sqlite-src/" 2>/dev/null || true
  rm -rf "$apt_dir"
}

# sqlite3.c and sqlite3.h, the amalgamation of that source, made by its own
# makefile with the native compiler and tclsh.
make_sqlite_amalgamation() {
  [[ -f $deps/sqlite-amalgamation/sqlite3.c && -f $deps/sqlite-amalgamation/sqlite3.h ]] && return
  log "making the SQLite amalgamation"
  local work=$deps/sqlite-amalgamation.tmp
  rm -rf "$work"
  mkdir -p "$work"
  (
    cd "$work"
    "$deps/sqlite-src/configure" --disable-tcl >configure.log 2>&1
    make -j "$jobs" sqlite3.c >make.log 2>&1
  ) || { tail -n 30 "$work"/*.log >&2; die "making sqlite3.c failed"; }
  mkdir -p "$deps/sqlite-amalgamation"
  cp "$work/sqlite3.h" "$work/sqlite3ext.h" "$deps/sqlite-amalgamation/"
  mv "$work/sqlite3.c" "$deps/sqlite-amalgamation/sqlite3.c"
  rm -rf "$work"
}

# $deps/sqlite/{include/sqlite3.h,lib/libsqlite3.a}: SQLite for Windows,
# linked into sefta.dll (and the test programs) as a static library.
build_sqlite() {
  local stamp="${sqlite_cflags[*]}"
  if [[ -f $deps/sqlite/lib/libsqlite3.a && -f $deps/sqlite/flags &&
        $(cat "$deps/sqlite/flags") == "$stamp" ]]; then
    return
  fi
  fetch_sqlite_source
  make_sqlite_amalgamation
  log "compiling SQLite for Windows"
  local out=$deps/sqlite.tmp
  rm -rf "$out"
  mkdir -p "$out/include" "$out/lib"
  "$triplet-gcc-posix" "${sqlite_cflags[@]}" -c \
    "$deps/sqlite-amalgamation/sqlite3.c" -o "$out/sqlite3.o"
  "$triplet-ar" rcs "$out/lib/libsqlite3.a" "$out/sqlite3.o"
  rm "$out/sqlite3.o"
  cp "$deps/sqlite-amalgamation/sqlite3.h" "$deps/sqlite-amalgamation/sqlite3ext.h" \
     "$out/include/"
  printf '%s\n' "$stamp" >"$out/flags"
  rm -rf "$deps/sqlite"
  mv "$out" "$deps/sqlite"
}

# ---- GoogleTest -------------------------------------------------------------

build_gtest() {
  [[ -f $deps/gtest/lib/cmake/GTest/GTestConfig.cmake ]] && return
  log "compiling GoogleTest for Windows"
  local work=$deps/gtest-build
  rm -rf "$work" "$deps/gtest"
  cmake -S /usr/src/googletest -B "$work" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps/gtest" >"$deps/gtest-configure.log" 2>&1 ||
    { cat "$deps/gtest-configure.log" >&2; die "configuring GoogleTest failed"; }
  cmake --build "$work" -j "$jobs" >"$deps/gtest-build.log" 2>&1 ||
    { tail -n 40 "$deps/gtest-build.log" >&2; die "building GoogleTest failed"; }
  cmake --install "$work" >/dev/null
  rm -rf "$work" "$deps"/gtest-*.log
}

# ---- Header-only packages of the sefta command -------------------------------

# Debian's package files of CLI11 and nlohmann-json find the headers relative
# to themselves; copied here beside links to just those header folders, they
# give the same targets without putting /usr/include (glibc's headers) on the
# Windows compiler's path.
stage_header_packages() {
  local headers=$deps/headers package folder
  mkdir -p "$headers/include" "$headers/share/cmake"
  for package in CLI11 nlohmann_json; do
    [[ -d /usr/share/cmake/$package ]] || continue
    rm -rf "$headers/share/cmake/$package"
    cp -r "/usr/share/cmake/$package" "$headers/share/cmake/$package"
  done
  for folder in CLI nlohmann; do
    [[ -d /usr/include/$folder ]] && ln -sfn "/usr/include/$folder" "$headers/include/$folder"
  done
}

# ---- sefta --------------------------------------------------------------------

# SQLite is compiled on one core while GoogleTest takes the others.
build_sqlite &
sqlite_job=$!
build_gtest
wait "$sqlite_job" || die "SQLite for Windows failed"
stage_header_packages

log "configuring $build"
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DSEFTA_WERROR=ON \
  -DSQLite3_INCLUDE_DIR="$deps/sqlite/include" \
  -DSQLite3_LIBRARY="$deps/sqlite/lib/libsqlite3.a" \
  -DGTest_DIR="$deps/gtest/lib/cmake/GTest" \
  -DCLI11_DIR="$deps/headers/share/cmake/CLI11" \
  -Dnlohmann_json_DIR="$deps/headers/share/cmake/nlohmann_json" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; die "configuring $build failed"; }

log "building ${*:-everything}"
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
log "built in $build/out"
