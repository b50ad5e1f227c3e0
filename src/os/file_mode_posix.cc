// CreateOwnerOnlyFile on POSIX systems: open(2) with O_EXCL, then fchmod,
// since the umask can take bits away from the mode that open(2) is given
// but never adds them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/file_mode.h"

namespace sefta::os {

OwnerOnlyFile CreateOwnerOnlyFile(const std::string& path,
                                  std::string* error) {
  constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
              kOwnerReadWrite);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return OwnerOnlyFile::kExisted;
    if (error != nullptr) *error = std::strerror(errno);
    return OwnerOnlyFile::kFailed;
  }
  OwnerOnlyFile result = OwnerOnlyFile::kCreated;
  if (fchmod(fd, kOwnerReadWrite) != 0) {
    if (error != nullptr) *error = std::strerror(errno);
    result = OwnerOnlyFile::kFailed;
  }
  close(fd);
  // A file whose mode could not be set is not left for SQLite to use.
  if (result == OwnerOnlyFile::kFailed) unlink(path.c_str());
  return result;
}

}  // namespace sefta::os
