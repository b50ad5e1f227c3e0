// HUXQueryPath: the installation path query.
//
// Key 53253 with the name "SeftaLib" gives the path of the class library
// file, found relative to the library's own file: <dir>/sefta/SeftaLib.classes
// where <dir> is the folder of the library (or of the program it is linked
// into). No absolute path is compiled in.
#ifndef SEFTA_OS_INSTALL_PATH_H_
#define SEFTA_OS_INSTALL_PATH_H_

#include <cstdint>

constexpr uint16_t kSeftaPathKey = 53253;
constexpr unsigned kSeftaPathSize = 260;

// Fills `buffer` (kSeftaPathSize bytes) with the zero-terminated path.
// Returns 0 on success; non-zero for an unknown key or name, or when the path
// does not fit (the buffer is then left empty).
int HUXQueryPath(uint16_t key, char* buffer, const char* name, int flags);

#endif  // SEFTA_OS_INSTALL_PATH_H_
