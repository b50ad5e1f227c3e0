#!/usr/bin/env bash
# Installs sefta from a built tree into a temporary prefix, builds the C and
# the C++ example against the installed package, once through
# find_package(Sefta CONFIG) and once through pkg-config, and runs each
# build twice (the second run loads what the first saved). It also runs the
# installed `sefta` command, which must find its library from the prefix,
# and imports the installed Python package, which must find it too.
#
# Usage: examples/build-installed.sh [BUILD_DIR]   (default: build)
# Exit status 0 when every build and run succeeded.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  echo "build-installed.sh: $build is not a configured build tree" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/sefta-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

step() { echo "build-installed.sh: $*"; }

step "installing $build into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; exit 1; }

# A library built with the sanitizers needs them in the programs too.
flags=""
if grep -q '^SEFTA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  flags="-fsanitize=address,undefined"
fi
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

# Runs a program twice in a folder of its own.
run_twice() {
  local program=$1 dir
  dir=$(mktemp -d "$work/run.XXXXXX")
  (cd "$dir" && "$program" >/dev/null && "$program")
}

for lang in c cpp; do
  step "find_package build of examples/$lang"
  language_flags=C_FLAGS
  if [[ $lang == cpp ]]; then language_flags=CXX_FLAGS; fi
  cmake -S "$here/$lang" -B "$work/$lang-cmake" "${generator[@]}" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_"$language_flags"="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    >"$work/$lang-cmake.log" 2>&1 ||
    { cat "$work/$lang-cmake.log" >&2; exit 1; }
  cmake --build "$work/$lang-cmake" >>"$work/$lang-cmake.log" ||
    { cat "$work/$lang-cmake.log" >&2; exit 1; }
  run_twice "$work/$lang-cmake/profile"
done

pc=$(find "$prefix" -name sefta.pc -print -quit)
if [[ -z "$pc" ]]; then
  echo "build-installed.sh: no sefta.pc was installed" >&2
  exit 1
fi
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir sefta)
read -r -a pcflags <<<"$(pkg-config --cflags --libs sefta)"

step "pkg-config build of examples/c"
cc -std=c11 -Wall -Wextra -Werror $flags "$here/c/profile.c" "${pcflags[@]}" \
  -Wl,-rpath,"$libdir" -o "$work/profile-c"
run_twice "$work/profile-c"

step "pkg-config build of examples/cpp"
c++ -std=c++17 -Wall -Wextra -Werror $flags "$here/cpp/profile.cpp" "${pcflags[@]}" \
  -Wl,-rpath,"$libdir" -o "$work/profile-cpp"
run_twice "$work/profile-cpp"

step "the installed sefta command, its man page and its bash completion"
page=$(find "$prefix" -path '*/man1/sefta.1' -print -quit)
[[ -n $page ]] || { echo "build-installed.sh: no man page sefta.1" >&2; exit 1; }
MANWIDTH=80 man -l -P cat "$page" | grep -q "sefta import" ||
  { echo "build-installed.sh: $page does not render" >&2; exit 1; }
completion=$(find "$prefix" -path '*/bash-completion/completions/sefta' -print -quit)
[[ -n $completion ]] ||
  { echo "build-installed.sh: no bash completion installed" >&2; exit 1; }
bash --norc --noprofile -c 'source "$1" && complete -p sefta' x "$completion" >/dev/null
"$prefix/bin/sefta" --version
"$prefix/bin/sefta" demo --db "$work/demo.db" >/dev/null
"$prefix/bin/sefta" check --db "$work/demo.db"

# The Python package, where the install put it: it must find the installed
# library by itself (python/CMakeLists.txt writes sefta/_installed.py).
python=$(sed -n 's/^SEFTA_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")
python_dir=$(sed -n 's/^SEFTA_PYTHON_INSTALL_DIR:STRING=//p' "$build/CMakeCache.txt")
if [[ -n "$python" && -n "$python_dir" ]]; then
  step "the installed Python package"
  if [[ $python_dir != /* ]]; then python_dir="$prefix/$python_dir"; fi
  # A library built with AddressSanitizer needs its runtime first.
  preload=""
  if [[ -n "$flags" ]]; then
    preload="$(cc -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
  fi
  env -u SEFTA_LIBRARY PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 \
    LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 \
    "$python" - "$prefix" "$work/demo.db" <<'PY'
import os, sys
import sefta
prefix, database = (os.path.realpath(p) for p in sys.argv[1:])
library = os.path.realpath(sefta.library_path())
assert library.startswith(prefix + os.sep), f"{library} is not the installed library"
assert os.path.realpath(sefta.__file__).startswith(prefix + os.sep), sefta.__file__
with sefta.open(database, read_only=True) as db:
    assert [tuple(r) for r in db.records()] == [(1, 4711)], db.records()
    assert db.check().ok
print(f"sefta for Python: {sefta.__file__} with {library}")
PY
fi

step "ok"
