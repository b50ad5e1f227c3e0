// The folder of the library's file on POSIX: the file that holds this code
// (the shared library, or the program it is linked into), found with dladdr
// and made absolute with realpath.
#include <dlfcn.h>
#include <stdlib.h>

#include <memory>
#include <string>

#if defined(__GLIBC__)
#include <link.h>
#endif

#include "os/install_path.h"

namespace sefta::os {

const char kPathSeparator = '/';

bool LibraryFolder(std::string& folder) {
  // Any function of the library names its file; this one is at hand.
  void* address = reinterpret_cast<void*>(&LibraryFolder);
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
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(file, nullptr),
                                                        &free);
  if (resolved == nullptr) return false;
  folder = resolved.get();
  folder.erase(folder.rfind('/'));  // realpath answers an absolute path
  return true;
}

}  // namespace sefta::os
