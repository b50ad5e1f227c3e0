// CreateOwnerOnlyFile on Windows: CREATE_NEW with the default security, so
// the file has the access its folder hands down (a user's own folders are
// closed to other users already).
#include <windows.h>

#include <string>

#include "os/file_mode.h"

namespace sefta::os {

OwnerOnlyFile CreateOwnerOnlyFile(const std::string& path,
                                  std::string* error) {
  // SQLite reads its file names as UTF-8; the file made here is the one it
  // then opens.
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                         path.data(),
                                         static_cast<int>(path.size()),
                                         nullptr, 0);
  if (length <= 0) {
    if (error != nullptr) *error = "the path is not valid UTF-8";
    return OwnerOnlyFile::kFailed;
  }
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                      static_cast<int>(path.size()), wide.data(), length);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return OwnerOnlyFile::kExisted;
    }
    if (error != nullptr) *error = "Windows error " + std::to_string(code);
    return OwnerOnlyFile::kFailed;
  }
  CloseHandle(file);
  return OwnerOnlyFile::kCreated;
}

}  // namespace sefta::os
