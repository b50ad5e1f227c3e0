#!/usr/bin/env bash
# Cross-builds sefta for 64-bit Windows (tools/build-windows.sh) and runs it
# under Wine, headless: the whole GoogleTest suite and the other CTest tests
# of build-win/, the examples built against the installed DLL, the Linux and
# the Windows build against each other (tests/crossplatform/exchange.sh),
# and the end-to-end tests of sefta.exe. docs/windows.md tells more.
#
#   bash tools/test-windows.sh [ctest arguments]   e.g. -R Variant
#
# The Linux side is build/ (tools/test.sh makes it; only sefta_exchange and
# tool_test are built here; SEFTA_LINUX_BUILD moves it). Wine gets a fresh
# prefix in a temporary folder and no display.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${SEFTA_WIN_BUILD:-$root/build-win}
linux_build=${SEFTA_LINUX_BUILD:-$root/build}
jobs=${SEFTA_JOBS:-$(nproc 2>/dev/null || echo 2)}
start=$SECONDS

section() { printf '\n---------- %s ----------\n' "$*"; }

section "Cross build ($build)"
bash tools/build-windows.sh

section "Wine"
wine=$(command -v wine64 || command -v wine || true)
[[ -z $wine && -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64
[[ -n $wine ]] || { echo "wine64 is missing (package wine64)" >&2; exit 1; }
wineserver=$(command -v wineserver || true)
[[ -z $wineserver && -x /usr/lib/wine/wineserver64 ]] && wineserver=/usr/lib/wine/wineserver64
export SEFTA_WINE=$wine
export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/sefta-wine.XXXXXX")
export WINEDEBUG=-all
# No Mono or Gecko installer for a prefix that only runs console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  [[ -n $wineserver ]] && WINEPREFIX=$WINEPREFIX "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wine" --version
# One server for the whole run: each program then starts in a fraction of a
# second instead of bringing up a server of its own.
if [[ -n $wineserver ]]; then
  "$wineserver" -p >/dev/null 2>&1 </dev/null || true
fi
"$wine" wineboot --init >/dev/null 2>&1 </dev/null || true
echo "prefix ready in $((SECONDS - start)) s"

section "Test suite under Wine"
# A test that fails is run once more: on a loaded machine Wine now and then
# fails to start a program at all (the test ends in a few milliseconds with
# no output, before its main runs), which says nothing about the library.
# A test that fails twice fails the run; the log shows both tries.
ctest --test-dir "$build" --output-on-failure -j "$jobs" \
  --repeat until-pass:2 "$@"

section "Examples against the installed DLL"
# As a Windows application ships it: the program beside sefta.dll, with the
# class library in sefta/ next to them.
work=$(mktemp -d "${TMPDIR:-/tmp}/sefta-win-examples.XXXXXX")
trap 'rm -rf "$work"; cleanup' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; exit 1; }
run_twice() {
  local dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  (cd "$dir" && "$wine" "$1" >/dev/null && "$wine" "$1")
}
for lang in c cpp; do
  cmake -S examples/$lang -B "$work/$lang" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DSefta_DIR="$prefix/lib/cmake/Sefta" \
    >"$work/$lang.log" 2>&1 &&
    cmake --build "$work/$lang" >>"$work/$lang.log" 2>&1 ||
    { cat "$work/$lang.log" >&2; exit 1; }
  cp "$work/$lang/profile.exe" "$prefix/bin/profile-$lang.exe"
  echo "examples/$lang:"
  run_twice "$prefix/bin/profile-$lang.exe"
done
# sefta.pc names what a consumer links besides the DLL: the C example,
# which calls VariantInit and SysAllocString, links through it alone.
if command -v pkg-config >/dev/null; then
  echo "examples/c through pkg-config:"
  read -r -a pcflags <<<"$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig \
    PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --cflags --libs sefta)"
  x86_64-w64-mingw32-gcc-posix -std=c11 examples/c/profile.c "${pcflags[@]}" \
    -o "$prefix/bin/profile-pc.exe"
  run_twice "$prefix/bin/profile-pc.exe"
fi
echo "the installed sefta command:"
"$wine" "$prefix/bin/sefta.exe" --version
"$wine" "$prefix/bin/sefta.exe" demo --db "$work/demo.db" >/dev/null
"$wine" "$prefix/bin/sefta.exe" check --db "$work/demo.db"

section "Linux and Windows against each other"
if [[ ! -f $linux_build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$linux_build" -G Ninja -DSEFTA_WERROR=ON >/dev/null
fi
cmake --build "$linux_build" -j "$jobs" --target sefta_exchange tool_test
bash tests/crossplatform/exchange.sh "$linux_build/out/sefta_exchange" \
  "$build/out/sefta_exchange.exe"

section "End-to-end tests of sefta.exe"
# The command's tests drive it through a POSIX shell and check its files
# with the library, so the Linux test program runs them, starting sefta.exe
# under Wine; the databases cross between the platforms on every test.
# Wine now and then ends a program it was asked to start with status 1 and
# no output at all (seen a few times in hundreds of runs, under load), as
# the Windows test programs above: the failed tests get one more run, as
# ctest gives those, and a test that fails twice fails the suite. Both
# runs are in the log.
run_tool_tests() {
  SEFTA_TOOL_EMULATOR=$wine SEFTA_TOOL=$build/out/sefta.exe \
    "$linux_build/out/tool_test" --gtest_filter="$1" --gtest_brief=1 \
    --gtest_output="json:$work/tool_test.json"
}
if ! run_tool_tests 'ToolTest.*'; then
  failed=$(python3 -c 'import json,sys
report = json.load(open(sys.argv[1]))
print(":".join(s["name"] + "." + t["name"] for s in report["testsuites"]
               for t in s["testsuite"] if t.get("failures")))' \
    "$work/tool_test.json")
  [[ -n $failed ]] || exit 1
  echo "one more run of the failed tests: $failed"
  run_tool_tests "$failed"
fi

echo "Windows suite passed in $((SECONDS - start)) s"
