# Cross-compiling sefta for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix), and running what it builds under Wine.
#
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# tools/build-windows.sh does this with SQLite and GoogleTest built for
# Windows from Debian's source packages (see docs/windows.md).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SEFTA_MINGW_TRIPLET x86_64-w64-mingw32)
# The posix threads variant: std::thread and std::mutex need it in GCC 12.
set(CMAKE_C_COMPILER ${SEFTA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SEFTA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SEFTA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${SEFTA_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SEFTA_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${SEFTA_MINGW_TRIPLET}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${SEFTA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtime (libgcc, libstdc++, winpthread) is linked in statically, so
# sefta.dll and every program depend on system DLLs only and run from any
# folder, under Wine too, without runtime DLLs copied beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Programs built here run under Wine: gtest_discover_tests lists the tests
# through it and ctest runs them through it. Debian's wine64 package puts the
# loader in /usr/lib/wine; the wine package adds a wrapper on PATH.
find_program(SEFTA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(SEFTA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SEFTA_WINE})
endif()
