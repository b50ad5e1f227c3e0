// HUXQueryPath on POSIX: the class library beside the file that holds this
// code (the shared library, or the program it is linked into).
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <new>
#include <string>

#if defined(__GLIBC__)
#include <link.h>
#endif

#include "os/install_path.h"

namespace {

constexpr const char kLibraryName[] = "SeftaLib";
constexpr const char kClassFile[] = "/sefta/SeftaLib.classes";

// The absolute path of the file that contains this function.
bool ThisFile(std::string& path) {
  void* address = reinterpret_cast<void*>(&HUXQueryPath);
  Dl_info info;
  const char* file = nullptr;
#if defined(__GLIBC__)
  // For the main program glibc reports argv[0], which may be relative or a
  // bare name found on PATH; the kernel knows the real file.
  void* extra = nullptr;
  if (dladdr1(address, &info, &extra, RTLD_DL_LINKMAP) == 0) return false;
  const auto* map = static_cast<const link_map*>(extra);
  const bool mainProgram =
      map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0';
  file = mainProgram ? "/proc/self/exe" : map->l_name;
#else
  if (dladdr(address, &info) == 0) return false;
  file = info.dli_fname;
#endif
  if (file == nullptr || file[0] == '\0') return false;
  char* resolved = realpath(file, nullptr);
  if (resolved == nullptr) return false;
  path = resolved;
  free(resolved);
  return true;
}

}  // namespace

int HUXQueryPath(uint16_t key, char* buffer, const char* name, int /*flags*/) {
  if (buffer == nullptr) return 1;
  buffer[0] = '\0';
  if (key != kSeftaPathKey || name == nullptr ||
      std::strcmp(name, kLibraryName) != 0) {
    return 1;
  }
  try {
    std::string path;
    if (!ThisFile(path)) return 2;
    path.erase(path.rfind('/'));  // realpath answers an absolute path
    path += kClassFile;
    if (path.size() >= kSeftaPathSize) return 2;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}
