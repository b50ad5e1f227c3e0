// What the command may do with a file, on Windows: the file's attributes
// (the folder bit, the read-only bit); a new file takes the folder's access
// rules, which keep it to its owner in the user's own folders.
#include <windows.h>

#include "tool.h"

namespace sefta_tool {

namespace {

std::wstring Wide(const std::string& text) {
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (units <= 1) return std::wstring();
  std::wstring out(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), units);
  out.resize(static_cast<size_t>(units) - 1);
  return out;
}

}  // namespace

bool IsFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MayRead(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MayWrite(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

bool CreateOwnerOnlyFile(const std::string& path, std::string* why) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_EXISTS) return true;
    if (why != nullptr) {
      *why = "Windows error " + std::to_string(GetLastError());
    }
    return false;
  }
  CloseHandle(file);
  return true;
}

}  // namespace sefta_tool
