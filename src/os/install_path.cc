// HUXQueryPath: the class library's path, built from the folder of the
// library's file that the platform names.
#include "os/install_path.h"

#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char kLibraryName[] = "SeftaLib";
constexpr const char kClassFolder[] = "sefta";
constexpr const char kClassFile[] = "SeftaLib.classes";

}  // namespace

int HUXQueryPath(uint16_t key, char* buffer, const char* name, int /*flags*/) {
  if (buffer == nullptr) return 1;
  buffer[0] = '\0';
  if (key != sefta::os::kSeftaPathKey || name == nullptr ||
      std::strcmp(name, kLibraryName) != 0) {
    return 1;
  }
  try {
    std::string path;
    if (!sefta::os::LibraryFolder(path)) return 2;
    path += sefta::os::kPathSeparator;
    path += kClassFolder;
    path += sefta::os::kPathSeparator;
    path += kClassFile;
    if (path.size() >= sefta::os::kSeftaPathSize) return 2;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}
