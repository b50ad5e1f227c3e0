// HUXQueryPath on Windows: the class library beside the DLL (or program)
// that holds this code.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "os/install_path.h"

namespace {

constexpr const char kLibraryName[] = "SeftaLib";
constexpr const char kClassFile[] = "\\sefta\\SeftaLib.classes";
// The longest path Windows can name with the \\?\ prefix.
constexpr DWORD kLongestPath = 32768;

// The UTF-8 path of the module that contains this function.
bool ThisFile(std::string& path) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&HUXQueryPath), &module)) {
    return false;
  }
  std::wstring wide(kLongestPath, L'\0');
  const DWORD length = GetModuleFileNameW(module, wide.data(), kLongestPath);
  if (length == 0 || length >= kLongestPath) return false;
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                        static_cast<int>(length), nullptr, 0,
                                        nullptr, nullptr);
  if (bytes <= 0) return false;
  path.assign(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length),
                      path.data(), bytes, nullptr, nullptr);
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
    const size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) return 2;
    path.erase(separator);
    path += kClassFile;
    if (path.size() >= kSeftaPathSize) return 2;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}
