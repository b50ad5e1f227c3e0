// What the command may do with a file, on POSIX systems: access(2) answers
// for the real user, who runs the command, and a new file is made with mode
// 0600 whatever the umask.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool.h"

namespace sefta_tool {

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MayRead(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

bool MayWrite(const std::string& path) {
  return access(path.c_str(), W_OK) == 0;
}

bool CreateOwnerOnlyFile(const std::string& path, std::string* why) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return true;
    if (why != nullptr) *why = std::strerror(errno);
    return false;
  }
  // O_CREAT applies the umask to 0600, which can only take bits away; the
  // file is made exactly 0600 all the same.
  if (fchmod(fd, 0600) != 0 && why != nullptr) *why = std::strerror(errno);
  close(fd);
  return true;
}

}  // namespace sefta_tool
