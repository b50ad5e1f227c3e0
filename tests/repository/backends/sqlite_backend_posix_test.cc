// SqliteBackend and the file system's owners and modes (POSIX): the files
// of a new store are their owner's alone whatever the umask, and a reader
// who may read a store but not write its folder can open it read-only.
//
// Children are forked while the parent holds no database open, so no
// connection crosses a fork, and they leave with _exit so that nothing of
// the parent's test runner runs twice.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "repository/backends/sqlite_backend.h"
#include "repository/storage_backend.h"
#include "store/file_query.h"
#include "store/temp_dir.h"

namespace {

using sefta::repo::OpenBackend;
using sefta::repo::StorageBackend;
using sefta::repo::StoredObject;

constexpr const char* kRecordClass = "SeftaLib/DBRecord";

StoredObject Record(const std::string& name, const std::string& data) {
  return StoredObject{kRecordClass, name, {{"Data", data}}};
}

// The permission bits of `path`, or -1 when it is missing.
int ModeOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskScope() { umask(saved_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

TEST(SqliteFileModeTest, NewStoreFilesAreTheOwnersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir dir;
    const std::string path = dir.File("store.db");
    UmaskScope scope(mask);
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    ASSERT_EQ(OpenBackend(path, OBR_MODE_READWRITE, &backend, &error), OBR_OK)
        << error;
    ASSERT_EQ(backend->Save(Record("1_User", "private"), &error), OBR_OK)
        << error;
    EXPECT_EQ(ModeOf(path), 0600);
    EXPECT_EQ(ModeOf(path + "-wal"), 0600);
    EXPECT_EQ(ModeOf(path + "-shm"), 0600);
  }
  {
    SCOPED_TRACE("an existing file keeps the mode its owner gave it");
    TempDir dir;
    const std::string path = dir.File("shared.db");
    {
      std::unique_ptr<StorageBackend> backend;
      std::string error;
      ASSERT_EQ(OpenBackend(path, OBR_MODE_READWRITE, &backend, &error),
                OBR_OK);
    }
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    ASSERT_EQ(OpenBackend(path, OBR_MODE_READWRITE, &backend, &error), OBR_OK);
    EXPECT_EQ(ModeOf(path), 0640);
  }
}

// Exit codes of the reader child.
constexpr int kReadOk = 0;
constexpr int kReadFailed = 1;
constexpr int kCannotDropToReader = 77;

// In a child: becomes a user who may read `path` but not write its folder
// (as root: nobody; otherwise the caller made the folder read-only), opens
// the store read-only and loads the record; a failure's text goes to
// `errorFd`. Never returns.
[[noreturn]] void ReadAsReader(const std::string& path,
                               const std::string& expected, int errorFd) {
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      _exit(kCannotDropToReader);
    }
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  if (access(folder.c_str(), W_OK) == 0 || access(path.c_str(), R_OK) != 0) {
    _exit(kCannotDropToReader);
  }
  std::unique_ptr<StorageBackend> backend;
  std::string error;
  StoredObject loaded;
  if (OpenBackend(path, OBR_MODE_READONLY, &backend, &error) == OBR_OK &&
      backend->Load(kRecordClass, "1_User", &loaded, &error) == OBR_OK &&
      (loaded.items.size() != 1 || loaded.items[0].bytes != expected)) {
    error = "the record does not hold '" + expected + "'";
  }
  if (!error.empty()) {
    (void)!write(errorFd, error.data(), error.size());
    _exit(kReadFailed);
  }
  _exit(kReadOk);
}

// What the reader child did: its exit code (-1 when it did not exit) and
// the text of its failure.
struct ReaderOutcome {
  int code = -1;
  std::string error;
};

ReaderOutcome RunReader(const std::string& path, const std::string& expected) {
  ReaderOutcome outcome;
  int errors[2];
  if (pipe(errors) != 0) return outcome;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(errors[0]);
    ReadAsReader(path, expected, errors[1]);
  }
  close(errors[1]);
  char buffer[512];
  ssize_t got;
  while ((got = read(errors[0], buffer, sizeof buffer)) > 0) {
    outcome.error.append(buffer, static_cast<size_t>(got));
  }
  close(errors[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.code = WEXITSTATUS(status);
  }
  return outcome;
}

// A writer in a process of its own: opens the store, saves `data`, says so
// through the pipe and keeps the store open until the pipe's other end
// closes.
pid_t StartWriter(const std::string& path, const std::string& data,
                  int* control) {
  int ready[2];
  int hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    if (OpenBackend(path, OBR_MODE_READWRITE, &backend, &error) != OBR_OK ||
        backend->Save(Record("1_User", data), &error) != OBR_OK) {
      std::fprintf(stderr, "[writer] %s\n", error.c_str());
      _exit(1);
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    char ignored;
    while (read(hold[0], &ignored, 1) > 0) {
    }
    backend.reset();
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char byte = 0;
  const bool started = child > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  *control = hold[1];
  return started ? child : -1;
}

// Gives the folder back to its owner's writes, so that it can be removed.
class WritableAgain {
 public:
  explicit WritableAgain(const std::string& folder) : folder_(folder) {}
  ~WritableAgain() { chmod(folder_.c_str(), 0755); }
  WritableAgain(const WritableAgain&) = delete;
  WritableAgain& operator=(const WritableAgain&) = delete;

 private:
  std::string folder_;
};

TEST(SqliteReadOnlyFolderTest, ReaderWhoCannotWriteTheFolderReadsTheStore) {
  TempDir dir;
  WritableAgain restore(dir.path().string());
  const std::string path = dir.File("store.db");
  {
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    ASSERT_EQ(OpenBackend(path, OBR_MODE_READWRITE, &backend, &error), OBR_OK)
        << error;
    ASSERT_EQ(backend->Save(Record("1_User", "closed"), &error), OBR_OK);
  }
  // The owner lets others read the store; the folder stays the owner's.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const bool asRoot = geteuid() == 0;
  if (!asRoot) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }

  ReaderOutcome read = RunReader(path, "closed");
  if (read.code == kCannotDropToReader) {
    GTEST_SKIP() << "needs a user who may read " << path
                 << " but not write its folder: as root the test reads as "
                    "nobody, otherwise it makes the folder read-only, and "
                    "neither worked here";
  }
  EXPECT_EQ(read.code, kReadOk)
      << "the store closed by its last writer: " << read.error;

  // A writer needs the folder for its -wal and -shm.
  if (!asRoot) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  int control = -1;
  const pid_t writer = StartWriter(path, "open", &control);
  ASSERT_GT(writer, 0);
  if (!asRoot) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }
  read = RunReader(path, "open");
  EXPECT_EQ(read.code, kReadOk)
      << "while a writer has it open, through the writer's -shm: "
      << read.error;
  // The writer closes where it may write, as it opened.
  if (!asRoot) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  close(control);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (!asRoot) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }
  read = RunReader(path, "open");
  EXPECT_EQ(read.code, kReadOk) << "after that writer closed it: " << read.error;

  // Another program closed the file in WAL mode: without a -shm file the
  // reader cannot read it, and the message says what helps.
  if (!asRoot) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  ASSERT_EQ(QueryOne(path, "PRAGMA journal_mode = WAL"), "wal");
  if (!asRoot) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }
  read = RunReader(path, "open");
  EXPECT_EQ(read.code, kReadFailed);
  EXPECT_NE(read.error.find("open it read-write once"), std::string::npos)
      << read.error;
}

}  // namespace
