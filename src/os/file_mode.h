// Files that only their owner may read: the database files of the store,
// which hold the users' data.
#ifndef SEFTA_OS_FILE_MODE_H_
#define SEFTA_OS_FILE_MODE_H_

#include <string>

namespace sefta::os {

enum class OwnerOnlyFile {
  kCreated,  // the file is new, empty, and only its owner may use it
  kExisted,  // a file was there already; it is left as it is
  kFailed,   // nothing was created; *error says why
};

// Creates the empty file `path` (UTF-8) for its owner alone, unless one is
// there already. POSIX: mode 0600 whatever the umask, so files that SQLite
// makes beside it (-wal, -shm, -journal), which take its mode, are 0600 too.
// Windows: the file gets the access that its folder hands down, as every
// file there does.
OwnerOnlyFile CreateOwnerOnlyFile(const std::string& path, std::string* error);

}  // namespace sefta::os

#endif  // SEFTA_OS_FILE_MODE_H_
