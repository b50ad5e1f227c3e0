/*
 * Forwards SQLite's file and VFS calls to the unix VFS, except those the armed fault picks out.
 * SQLite enters through the sqlite3_vfs registered by the FaultVfs constructor; Open then lays a
 * FaultFile header in front of the unix VFS's own file and hands SQLite kFileMethods, so later
 * file calls come back here. The calls that can fail first ask FaultVfs::Fault, through FaultOf
 * for files, and reach the unix VFS only when the answer is SQLITE_OK. The armed fault, the
 * counters and the log flag live in the one FaultVfs, which each open file points to, so it has to
 * outlive its connections.
 */
#include "store/fault_vfs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <iterator>
#include <string_view>

namespace {

// A file of the fault VFS: our header, then the unix VFS's own file.
// SQLite aligns the whole to 8 bytes, which is all either part needs.
struct FaultFile {
  // Has to stay the first member: SQLite knows the file only as a sqlite3_file pointer, and
  // AsFault casts that pointer straight back to FaultFile.
  sqlite3_file base;
  // Not owned; set by Open and used by the file's methods to reach the counters.
  FaultVfs* owner;
  bool watched;  // under the folder: its calls are counted
  bool log;      // a write-ahead log

  // The unix VFS's file starts right behind this header, in the same block. SQLite allocates that
  // block by szOsFile, which the constructor sets to the sum of both sizes.
  sqlite3_file* real() {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) +
                                           sizeof(FaultFile));
  }
};

FaultFile* AsFault(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file);
}

// Works because the constructor stores its own this pointer in pAppData.
FaultVfs* OwnerOf(sqlite3_vfs* vfs) {
  return static_cast<FaultVfs*>(vfs->pAppData);
}

// The code the call is to fail with, or SQLITE_OK; only calls on watched
// files count.
int FaultOf(FaultFile* file, VfsCall call) {
  // An unwatched file never reaches Fault, so its calls neither fail nor move the count towards
  // the chosen one.
  return file->watched ? file->owner->Fault(call) : SQLITE_OK;
}

// ---- The file's methods: each forwards to the real file ----------------

int Close(sqlite3_file* file) {
  // Only reached for files to which Open gave kFileMethods, and it does that only when the real
  // file has methods, so pMethods is not null here. Closing is neither counted nor made to fail.
  sqlite3_file* real = AsFault(file)->real();
  return real->pMethods->xClose(real);
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  FaultFile* self = AsFault(file);
  // The fault is decided before the real call, so a failing read leaves the buffer as it was. The
  // same order in the methods below means that a failing write, truncate or sync changes nothing
  // on disk.
  if (int code = FaultOf(self, VfsCall::kRead)) return code;
  return self->real()->pMethods->xRead(self->real(), buffer, amount, offset);
}

int Write(sqlite3_file* file, const void* buffer, int amount,
          sqlite3_int64 offset) {
  FaultFile* self = AsFault(file);
  if (int code = FaultOf(self, VfsCall::kWrite)) return code;
  int code =
      self->real()->pMethods->xWrite(self->real(), buffer, amount, offset);
  // Noted only after the real write succeeded, so a log write that was made to fail, or that the
  // system refused, does not count as frames in the log.
  if (code == SQLITE_OK && self->log && self->watched) {
    self->owner->NoteLogWrite();
  }
  return code;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  FaultFile* self = AsFault(file);
  if (int code = FaultOf(self, VfsCall::kTruncate)) return code;
  return self->real()->pMethods->xTruncate(self->real(), size);
}

int Sync(sqlite3_file* file, int flags) {
  FaultFile* self = AsFault(file);
  if (int code = FaultOf(self, VfsCall::kSync)) return code;
  return self->real()->pMethods->xSync(self->real(), flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  FaultFile* self = AsFault(file);
  if (int code = FaultOf(self, VfsCall::kFileSize)) return code;
  return self->real()->pMethods->xFileSize(self->real(), size);
}

int Lock(sqlite3_file* file, int level) {
  FaultFile* self = AsFault(file);
  if (int code = FaultOf(self, VfsCall::kLock)) return code;
  return self->real()->pMethods->xLock(self->real(), level);
}

// Releasing a lock always works: SQLite does not look at most of these
// answers, and a lock left held would be the VFS's fault, not the store's.
int Unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = AsFault(file)->real();
  return real->pMethods->xUnlock(real, level);
}

int CheckReservedLock(sqlite3_file* file, int* reserved) {
  FaultFile* self = AsFault(file);
  if (int code = FaultOf(self, VfsCall::kCheckLock)) return code;
  return self->real()->pMethods->xCheckReservedLock(self->real(), reserved);
}

// Passed on uncounted, like the sector size and the device characteristics below, so what SQLite
// learns about the device is what the unix VFS reports.
int FileControl(sqlite3_file* file, int op, void* argument) {
  sqlite3_file* real = AsFault(file)->real();
  return real->pMethods->xFileControl(real, op, argument);
}

int SectorSize(sqlite3_file* file) {
  sqlite3_file* real = AsFault(file)->real();
  return real->pMethods->xSectorSize(real);
}

int DeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* real = AsFault(file)->real();
  return real->pMethods->xDeviceCharacteristics(real);
}

int ShmMap(sqlite3_file* file, int region, int regionSize, int extend,
           void volatile** pointer) {
  FaultFile* self = AsFault(file);
  // The caller reads the region's address from the out parameter, so a failed mapping clears it
  // instead of leaving an old value there.
  if (int code = FaultOf(self, VfsCall::kShmMap)) {
    *pointer = nullptr;
    return code;
  }
  return self->real()->pMethods->xShmMap(self->real(), region, regionSize,
                                         extend, pointer);
}

int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
  FaultFile* self = AsFault(file);
  // The same method takes and releases locks, told apart by the flags; a release skips the counter
  // as well, so the n-th kShmLock is the n-th taking.
  if ((flags & SQLITE_SHM_LOCK) != 0) {
    if (int code = FaultOf(self, VfsCall::kShmLock)) return code;
  }
  return self->real()->pMethods->xShmLock(self->real(), offset, count, flags);
}

void ShmBarrier(sqlite3_file* file) {
  sqlite3_file* real = AsFault(file)->real();
  real->pMethods->xShmBarrier(real);
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
  sqlite3_file* real = AsFault(file)->real();
  return real->pMethods->xShmUnmap(real, deleteFlag);
}

// Version 2: the shared index, but no memory mapping, so that every page
// read is an xRead that can fail.
const sqlite3_io_methods kFileMethods = {
    2,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    nullptr,
    nullptr,
};

// ---- The VFS's methods ---------------------------------------------------

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
         int* outFlags) {
  FaultVfs* owner = OwnerOf(vfs);
  FaultFile* self = AsFault(file);
  // Without methods SQLite does not close a file whose open failed.
  self->base.pMethods = nullptr;
  self->owner = owner;
  // Decided once per file and kept, so the later calls on it need no path comparison.
  self->watched = owner->Watches(name);
  // SQLite passes this flag when it opens a write-ahead log, which spares a look at the file name.
  self->log = (flags & SQLITE_OPEN_WAL) != 0;
  if (self->watched) {
    if (int code = owner->Fault(VfsCall::kOpen)) return code;
  }
  sqlite3_vfs* real = owner->real();
  sqlite3_file* realFile = self->real();
  // Cleared beforehand so that the check after xOpen sees only what the real open set, not
  // leftover memory.
  realFile->pMethods = nullptr;
  int code = real->xOpen(real, name, realFile, flags, outFlags);
  // A real file that has methods must be closed, even after a failure:
  // SQLite then closes ours, which closes it.
  if (realFile->pMethods != nullptr) self->base.pMethods = &kFileMethods;
  return code;
}

int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  FaultVfs* owner = OwnerOf(vfs);
  // There is no open file here to carry a watched flag, so the name is checked at each call;
  // Access does the same.
  if (owner->Watches(name)) {
    if (int code = owner->Fault(VfsCall::kDelete)) return code;
  }
  return owner->real()->xDelete(owner->real(), name, syncDir);
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  FaultVfs* owner = OwnerOf(vfs);
  if (owner->Watches(name)) {
    if (int code = owner->Fault(VfsCall::kAccess)) return code;
  }
  return owner->real()->xAccess(owner->real(), name, flags, result);
}

// From here on the methods only forward, passing the real VFS as their first argument, since the
// unix VFS's functions expect their own structure and not ours. The full names made here are the
// ones Open later compares with the folder.
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  return real->xFullPathname(real, name, size, out);
}

void* DlOpen(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  return real->xDlOpen(real, name);
}

void DlError(sqlite3_vfs* vfs, int size, char* message) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  real->xDlError(real, size, message);
}

void (*DlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  return real->xDlSym(real, library, symbol);
}

void DlClose(sqlite3_vfs* vfs, void* library) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  real->xDlClose(real, library);
}

int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  return real->xRandomness(real, size, out);
}

int Sleep(sqlite3_vfs* vfs, int microseconds) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  return real->xSleep(real, microseconds);
}

int CurrentTime(sqlite3_vfs* vfs, double* now) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  return real->xCurrentTime(real, now);
}

int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  return real->xGetLastError(real, size, out);
}

int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  sqlite3_vfs* real = OwnerOf(vfs)->real();
  return real->xCurrentTimeInt64(real, now);
}

}  // namespace

const char* VfsCallName(VfsCall call) {
  switch (call) {
    case VfsCall::kOpen: return "open";
    case VfsCall::kRead: return "read";
    case VfsCall::kWrite: return "write";
    case VfsCall::kTruncate: return "truncate";
    case VfsCall::kSync: return "sync";
    case VfsCall::kFileSize: return "file size";
    case VfsCall::kLock: return "lock";
    case VfsCall::kCheckLock: return "check lock";
    case VfsCall::kShmMap: return "shm map";
    case VfsCall::kShmLock: return "shm lock";
    case VfsCall::kAccess: return "access";
    case VfsCall::kDelete: return "delete";
    case VfsCall::kCount: break;
  }
  return "?";
}

const char* VfsErrorName(VfsError error) {
  switch (error) {
    case VfsError::kIo: return "EIO";
    case VfsError::kFull: return "ENOSPC";
    case VfsError::kBusy: return "EBUSY";
  }
  return "?";
}

// Lets a caller leave out pairs that would test nothing new: kRead with kFull, for example, is
// refused because VfsFailureCode would answer SQLITE_IOERR_READ, just as for kIo.
bool VfsCallCanFailWith(VfsCall call, VfsError error) {
  switch (error) {
    case VfsError::kIo:
      return call != VfsCall::kCount;
    case VfsError::kFull:
      return call == VfsCall::kWrite || call == VfsCall::kShmMap;
    case VfsError::kBusy:
      return call == VfsCall::kLock || call == VfsCall::kShmLock;
  }
  return false;
}

// Does not check the pair: kBusy gives SQLITE_BUSY for any call, and kFull changes the code only
// for kWrite and kShmMap. VfsCallCanFailWith tells which pairs make sense.
int VfsFailureCode(VfsCall call, VfsError error) {
  if (error == VfsError::kBusy) return SQLITE_BUSY;
  switch (call) {
    case VfsCall::kOpen: return SQLITE_CANTOPEN;
    case VfsCall::kRead: return SQLITE_IOERR_READ;
    case VfsCall::kWrite:
      return error == VfsError::kFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    case VfsCall::kTruncate: return SQLITE_IOERR_TRUNCATE;
    case VfsCall::kSync: return SQLITE_IOERR_FSYNC;
    case VfsCall::kFileSize: return SQLITE_IOERR_FSTAT;
    case VfsCall::kLock: return SQLITE_IOERR_LOCK;
    case VfsCall::kCheckLock: return SQLITE_IOERR_CHECKRESERVEDLOCK;
    // The unix VFS answers a shared index it cannot grow with SHMSIZE.
    case VfsCall::kShmMap:
      return error == VfsError::kFull ? SQLITE_IOERR_SHMSIZE
                                      : SQLITE_IOERR_SHMMAP;
    case VfsCall::kShmLock: return SQLITE_IOERR_SHMLOCK;
    case VfsCall::kAccess: return SQLITE_IOERR_ACCESS;
    case VfsCall::kDelete: return SQLITE_IOERR_DELETE;
    case VfsCall::kCount: break;
  }
  return SQLITE_IOERR;
}

FaultVfs::FaultVfs(std::string folder) {
  std::error_code failed;
  // The unix VFS may resolve symbolic links in the names it makes, so the folder is resolved too,
  // or its files would not match. If that fails, the folder is used as given.
  std::filesystem::path canonical = std::filesystem::canonical(folder, failed);
  folder_ = (failed ? std::filesystem::path(folder) : canonical).string();
  // The closing slash makes the prefix end at a folder boundary: with "/tmp/a/" the file
  // "/tmp/ab/x" is not watched.
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';

  real_ = sqlite3_vfs_find("unix");
  // Version 2 is what makes SQLite look at xCurrentTimeInt64; the system call hooks of version 3
  // stay null.
  vfs_.iVersion = 2;
  // Room for both parts of each file, as FaultFile::real() expects.
  vfs_.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  vfs_.zName = "sefta-fault";
  vfs_.pAppData = this;
  vfs_.xOpen = Open;
  vfs_.xDelete = Delete;
  vfs_.xAccess = Access;
  vfs_.xFullPathname = FullPathname;
  vfs_.xDlOpen = DlOpen;
  vfs_.xDlError = DlError;
  vfs_.xDlSym = DlSym;
  vfs_.xDlClose = DlClose;
  vfs_.xRandomness = Randomness;
  vfs_.xSleep = Sleep;
  vfs_.xCurrentTime = CurrentTime;
  vfs_.xGetLastError = GetLastError;
  vfs_.xCurrentTimeInt64 = CurrentTimeInt64;
  // SQLite keeps this pointer rather than a copy, so the object must stay where it is until the
  // destructor unregisters it. The 1 makes it the default.
  sqlite3_vfs_register(&vfs_, 1);
}

FaultVfs::~FaultVfs() {
  Disarm();
  sqlite3_vfs_unregister(&vfs_);
  // Registering again only makes it the default once more.
  sqlite3_vfs_register(real_, 1);
}

void FaultVfs::Arm(VfsCall call, VfsError error, uint32_t n, bool persistent) {
  armed_ = true;
  call_ = call;
  error_ = error;
  failAt_ = n;
  persistent_ = persistent;
  std::fill(std::begin(counts_), std::end(counts_), 0u);
  injected_ = 0;
  logWrittenBeforeFault_ = false;
}

// The counters and the injected count stay readable until the next Arm.
void FaultVfs::Disarm() { armed_ = false; }

uint32_t FaultVfs::Count(VfsCall call) const {
  return counts_[static_cast<int>(call)];
}

int FaultVfs::Fault(VfsCall call) {
  if (!armed_) return SQLITE_OK;
  // Every kind is counted while armed, failing calls included, but only the armed kind can fail.
  // With kWrite, n = 3, writes 1 and 2 go through, 3 fails and 4 goes through again; if
  // persistent, 4 and later ones fail too.
  const uint32_t n = ++counts_[static_cast<int>(call)];
  if (call != call_ || n < failAt_ || (n > failAt_ && !persistent_)) {
    return SQLITE_OK;
  }
  ++injected_;
  return VfsFailureCode(call, error_);
}

void FaultVfs::NoteLogWrite() {
  // Once a fault has been injected the flag is frozen, so log writes that succeed afterwards do
  // not set it.
  if (armed_ && injected_ == 0) logWrittenBeforeFault_ = true;
}

bool FaultVfs::Watches(const char* path) const {
  // SQLite's temporary files have no name.
  if (path == nullptr) return true;
  return std::string_view(path).starts_with(folder_);
}
