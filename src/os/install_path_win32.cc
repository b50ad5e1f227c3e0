// The folder of the library's file on Windows: the module (DLL or program)
// that holds this code, named by GetModuleFileNameW and converted to UTF-8.
#include <windows.h>

#include <string>

#include "os/install_path.h"

namespace sefta::os {
namespace {

// The longest path Windows can name with the \\?\ prefix.
constexpr DWORD kLongestPath = 32768;

}  // namespace

const char kPathSeparator = '\\';

bool LibraryFolder(std::string& folder) {
  // Any function of the library names its module; this one is at hand.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&LibraryFolder), &module)) {
    return false;
  }
  std::wstring wide(kLongestPath, L'\0');
  const DWORD length = GetModuleFileNameW(module, wide.data(), kLongestPath);
  if (length == 0 || length >= kLongestPath) return false;
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                        static_cast<int>(length), nullptr, 0,
                                        nullptr, nullptr);
  if (bytes <= 0) return false;
  folder.assign(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length),
                      folder.data(), bytes, nullptr, nullptr);
  const size_t separator = folder.find_last_of("\\/");
  if (separator == std::string::npos) return false;
  folder.erase(separator);
  return true;
}

}  // namespace sefta::os
