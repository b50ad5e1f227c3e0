// A SQLite VFS for tests that makes the n-th call of one kind fail (POSIX:
// the fault tests are *_posix_test.cc, the VFS fault_vfs_posix.cc).
//
// It wraps the default "unix" VFS: every call goes through to it, except
// the one chosen to fail, which answers the code the unix VFS gives for
// that failure of the operating system (EIO, ENOSPC or EBUSY) and does
// nothing else. Registered as SQLite's default VFS while it lives, it is
// what the library's connections use (they open with the default VFS);
// connections opened before it keep the VFS they had, and those opened
// after it is gone get the unix VFS again.
//
// Only calls on files under the folder given to the constructor (and on
// SQLite's nameless temporary files) are counted, and only while a fault is
// armed. The VFS offers no memory mapping, so every page read is an xRead.
// One thread at a time: the fault tests use the library from one thread.
#ifndef SEFTA_TESTS_STORE_FAULT_VFS_H_
#define SEFTA_TESTS_STORE_FAULT_VFS_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>

// The kinds of call that can be made to fail; each is counted on its own.
enum class VfsCall : int {
  kOpen,        // xOpen of the database, its log or a temporary file
  kRead,        // xRead
  kWrite,       // xWrite
  kTruncate,    // xTruncate
  kSync,        // xSync
  kFileSize,    // xFileSize
  kLock,        // xLock (releases always work)
  kCheckLock,   // xCheckReservedLock
  kShmMap,      // xShmMap: the log's shared index
  kShmLock,     // xShmLock, the taking of a lock (releases always work)
  kAccess,      // xAccess of the VFS: does the log exist, may it be written
  kDelete,      // xDelete of the VFS: removing the log at the last close
  kCount
};

// The failure of the operating system that the faulty call stands for.
enum class VfsError : int {
  kIo,     // EIO: the call's SQLITE_IOERR_* code (SQLITE_CANTOPEN for opens)
  kFull,   // ENOSPC: SQLITE_FULL (writes, truncations, the shared index)
  kBusy,   // EBUSY: SQLITE_BUSY (locks)
};

const char* VfsCallName(VfsCall call);
const char* VfsErrorName(VfsError error);

// Whether `error` is one that `call` can meet and that makes it answer
// otherwise than EIO (EIO: every call; ENOSPC: the calls that make a file
// grow; EBUSY: the taking of locks).
bool VfsCallCanFailWith(VfsCall call, VfsError error);

// The SQLite code a failing `call` answers for `error`, as the unix VFS
// answers for that failure of the system.
int VfsFailureCode(VfsCall call, VfsError error);

class FaultVfs {
 public:
  // Registers the VFS as SQLite's default, for files under `folder`.
  explicit FaultVfs(std::string folder);
  // Disarms, and gives the default back to the unix VFS. Connections of
  // this VFS must all be closed by then.
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // Makes the n-th (1-based) call of `call` from now on fail with `error`;
  // with `persistent`, that call and every later one of its kind. Resets
  // the counters.
  void Arm(VfsCall call, VfsError error, uint32_t n, bool persistent);
  // No call fails or is counted any more.
  void Disarm();

  // Calls of `call` counted since Arm.
  uint32_t Count(VfsCall call) const;
  // Whether a call has been made to fail since Arm.
  bool Injected() const { return injected_ > 0; }
  uint32_t InjectedCount() const { return injected_; }
  // Whether a write to a write-ahead log had succeeded before the first
  // injected failure: only then can a transaction whose commit failed have
  // left its frames in the log.
  bool LogWrittenBeforeFault() const { return logWrittenBeforeFault_; }

  // For the callbacks of the VFS: counts the call, and gives the code it is
  // to fail with, or SQLITE_OK when it is to go through.
  int Fault(VfsCall call);
  // For the callbacks: a write to a log succeeded.
  void NoteLogWrite();
  bool Watches(const char* path) const;
  sqlite3_vfs* real() const { return real_; }

 private:
  std::string folder_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  bool armed_ = false;
  VfsCall call_ = VfsCall::kOpen;
  VfsError error_ = VfsError::kIo;
  uint32_t failAt_ = 0;
  bool persistent_ = false;
  uint32_t counts_[static_cast<int>(VfsCall::kCount)] = {};
  uint32_t injected_ = 0;
  bool logWrittenBeforeFault_ = false;
};

#endif  // SEFTA_TESTS_STORE_FAULT_VFS_H_
