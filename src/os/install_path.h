// HUXQueryPath: the installation path query.
//
// Key 53253 with the name "SeftaLib" gives the path of the class library
// file, found relative to the library's own file: <dir>/sefta/SeftaLib.classes
// where <dir> is the folder of the library (or of the program it is linked
// into). No absolute path is compiled in.
//
// The query itself is portable (install_path.cc); each platform supplies only
// the folder of the library's file and its path separator
// (install_path_posix.cc, install_path_win32.cc).
#ifndef SEFTA_OS_INSTALL_PATH_H_
#define SEFTA_OS_INSTALL_PATH_H_

#include <cstdint>
#include <string>

namespace sefta::os {
constexpr uint16_t kSeftaPathKey = 53253;
constexpr unsigned kSeftaPathSize = 260;
}  // namespace sefta::os

// Fills `buffer` (sefta::os::kSeftaPathSize bytes) with the zero-terminated
// path. Returns 0 on success; non-zero for an unknown key or name, or when the
// path does not fit (the buffer is then left empty).
int HUXQueryPath(uint16_t key, char* buffer, const char* name, int flags);

namespace sefta::os {

// The separator of the platform's path components.
extern const char kPathSeparator;

// The absolute path (UTF-8) of the folder of the file that holds the
// library's code: the shared library, or the program it is linked into.
// Without a trailing separator, so the root folder is the empty text. False
// when the system cannot name the file; may throw std::bad_alloc.
bool LibraryFolder(std::string& folder);

}  // namespace sefta::os

#endif  // SEFTA_OS_INSTALL_PATH_H_
