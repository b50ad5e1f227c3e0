#include "store/database.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "frame/library_state.h"
#include "frame/log.h"
#include "os/install_path.h"
#include "repository/obr.h"

namespace sefta::store {

void* dbProject = nullptr;

namespace {

// One database that SeftaOpenDb gave out.
struct OpenDatabase {
  const void* db;
  // The calls that hold it in use (ScopedDbUse).
  uint32_t users = 0;
  // Set when its close has begun: from then on the handle is refused, and
  // the close waits for `users` to come to 0.
  bool closing = false;
};

// The open databases. Changed only under this mutex, entries added and
// removed also under the global lock. The mutex lets SeftaDeleteObject,
// which takes no global lock, check its handle too.
std::mutex registryMutex;
// Signalled when the last use of a database that is closing ends.
std::condition_variable usesEnded;
// Signalled when a close begins, for the uses that pause
// (ScopedDbUse::PauseUnlessClosing).
std::condition_variable closeBegan;
std::vector<OpenDatabase> openDatabases;
// True from the first step of a close to its end. An open waits for it:
// the close is about to close the project, and a database opened in it
// meanwhile would be closed under a call that has begun to use it.
bool closeInProgress = false;
// Signalled when a close ends.
std::condition_variable closeEnded;

// The entry of `db`, or null; the caller holds registryMutex.
OpenDatabase* FindEntry(const void* db) {
  for (OpenDatabase& entry : openDatabases) {
    if (entry.db == db) return &entry;
  }
  return nullptr;
}

// Makes room for one more entry, so that registering the handle of a
// repository that has opened cannot fail.
bool ReserveEntry() {
  std::lock_guard<std::mutex> guard(registryMutex);
  try {
    openDatabases.reserve(openDatabases.size() + 1);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Register(const void* db) {
  std::lock_guard<std::mutex> guard(registryMutex);
  openDatabases.push_back(OpenDatabase{db});
}

void Unregister(const void* db) {
  std::lock_guard<std::mutex> guard(registryMutex);
  openDatabases.erase(std::remove_if(openDatabases.begin(),
                                     openDatabases.end(),
                                     [db](const OpenDatabase& entry) {
                                       return entry.db == db;
                                     }),
                      openDatabases.end());
}

// The first step of a close, under the global lock: marks every open
// database closing, since closing one closes the project and every
// repository in it, so that no call begins to use any of them any more.
// False for a handle that is not open, or whose close another thread has
// begun; then nothing is marked.
bool BeginClose(const void* db) {
  std::lock_guard<std::mutex> guard(registryMutex);
  OpenDatabase* entry = FindEntry(db);
  if (entry == nullptr || entry->closing) return false;
  for (OpenDatabase& open : openDatabases) open.closing = true;
  closeInProgress = true;
  closeBegan.notify_all();
  return true;
}

// The last step of every close that BeginClose began.
void EndClose() {
  {
    std::lock_guard<std::mutex> guard(registryMutex);
    closeInProgress = false;
  }
  closeEnded.notify_all();
}

bool CloseInProgress() {
  std::lock_guard<std::mutex> guard(registryMutex);
  return closeInProgress;
}

void WaitForCloseToEnd() {
  std::unique_lock<std::mutex> guard(registryMutex);
  closeEnded.wait(guard, [] { return !closeInProgress; });
}

// Waits until no call uses any database of the project, whose close has
// begun.
void WaitForUsesToEnd() {
  std::unique_lock<std::mutex> guard(registryMutex);
  usesEnded.wait(guard, [] {
    for (const OpenDatabase& entry : openDatabases) {
      if (entry.users != 0) return false;
    }
    return true;
  });
}

// The project has been closed, and every database in it with it. Each of
// them held one OBR_Init that its own close will now never end; `closing`,
// the handle being closed, ends its own.
void InvalidateAll(const void* closing) {
  size_t others = 0;
  {
    std::lock_guard<std::mutex> guard(registryMutex);
    for (const OpenDatabase& entry : openDatabases) {
      if (entry.db != closing) ++others;
    }
    openDatabases.clear();
  }
  for (size_t i = 0; i < others; ++i) OBR_End();
}

// A close that closed nothing but `db`'s own repository: the other
// databases, marked closing by BeginClose, are open again.
void ReopenOthers(const void* db) {
  std::lock_guard<std::mutex> guard(registryMutex);
  for (OpenDatabase& entry : openDatabases) {
    if (entry.db != db) entry.closing = false;
  }
}

// Adds the repository's own account of a failure to the message that named
// the failing call.
void LogRepositoryReason(const char* function) {
  const char* reason = OBR_GetLastErrorText();
  if (reason != nullptr && reason[0] != '\0') {
    SEFTA_FAIL("%s OBR Error %s", function, reason);
  }
}

void ReleaseConnection(void** connection) {
  uint32_t detail = 0;
  OBR_UnloadObjectEx(*connection, 0, &detail);
  OBR_FreeObjectHandle(connection);
  *connection = nullptr;
}

}  // namespace

bool iSefDbIsOpen(const void* db) {
  if (db == nullptr) return false;
  std::lock_guard<std::mutex> guard(registryMutex);
  const OpenDatabase* entry = FindEntry(db);
  return entry != nullptr && !entry->closing;
}

bool iSefCheckDb(const void* db, const char* function) {
  if (iSefDbIsOpen(db)) return true;
  SEFTA_FAIL("%s Invalid Database Handle", function);
  return false;
}

bool ScopedDbUse::Begin(const void* db, const char* function) {
  End();
  {
    std::lock_guard<std::mutex> guard(registryMutex);
    OpenDatabase* entry = db == nullptr ? nullptr : FindEntry(db);
    if (entry != nullptr && !entry->closing) {
      ++entry->users;
      db_ = db;
      return true;
    }
  }
  if (function != nullptr) {
    SEFTA_FAIL("%s Invalid Database Handle", function);
  }
  return false;
}

void ScopedDbUse::End() {
  if (db_ == nullptr) return;
  std::lock_guard<std::mutex> guard(registryMutex);
  // The entry stays while it is in use: its close waits for this.
  OpenDatabase* entry = FindEntry(db_);
  if (entry != nullptr && --entry->users == 0 && entry->closing) {
    usesEnded.notify_all();
  }
  db_ = nullptr;
}

bool ScopedDbUse::PauseUnlessClosing(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> guard(registryMutex);
  auto closing = [this] {
    const OpenDatabase* entry = db_ == nullptr ? nullptr : FindEntry(db_);
    return entry == nullptr || entry->closing;
  };
  return !closeBegan.wait_for(guard, pause, closing);
}

SeftaStatus iSefOpenDb(const void* connectInfo, uint8_t openMode,
                       DbHandle* outDb) {
  if (outDb == nullptr) {
    SEFTA_FAIL("SeftaOpenDb Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  *outDb = nullptr;
  if (connectInfo == nullptr) {
    SEFTA_FAIL("SeftaOpenDb Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }

  // A close under way gives the lock up while it waits for the calls on its
  // databases; an open waits for the close to end before it opens anything.
  std::optional<frame::GlobalLock> lock;
  for (;;) {
    lock.emplace();
    if (!CloseInProgress()) break;
    lock.reset();
    WaitForCloseToEnd();
  }
  if (openMode != OBR_MODE_READWRITE && openMode != OBR_MODE_READONLY) {
    SEFTA_FAIL("SeftaOpenDb Not completed: error bad open database mode");
    return SEFTA_INVALID_PARAMETER;
  }
  ObrStatus status = OBR_Init();
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaOpenDb Initialization Error <%d>", int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  uint32_t detail = 0;
  // Only the call that opened the project closes it again on failure: the
  // project may hold other callers' open databases.
  bool openedProject = false;
  if (dbProject == nullptr) {
    status = OBR_OpenProject("SeftaLib", &dbProject, &detail);
    if (status != OBR_OK) {
      dbProject = nullptr;
      OBR_End();
      SEFTA_FAIL("SeftaOpenDb Open Project Error <%d>",
                 static_cast<int>(detail));
      return SEFTA_REPOSITORY_FAILURE;
    }
    openedProject = true;
  }

  void* connection = nullptr;
  auto unwind = [&]() -> SeftaStatus {
    if (openedProject) {
      uint32_t closeDetail = 0;
      OBR_CloseProject(&dbProject, &closeDetail);
      dbProject = nullptr;
    }
    if (connection != nullptr) ReleaseConnection(&connection);
    lock->Unlock();
    OBR_End();
    return SEFTA_REPOSITORY_FAILURE;
  };

  status =
      OBR_CreateConnectionObjPropDb(0, 0, &connection, connectInfo, &detail);
  if (status != OBR_OK) return unwind();

  // The query's result is not examined: an empty path makes the library
  // load fail, which is reported below.
  char path[os::kSeftaPathSize] = {};
  HUXQueryPath(os::kSeftaPathKey, path, "SeftaLib", 0);
  status = OBR_LoadLibrary(dbProject, path, 1, 0, &detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaOpenDb Library Loading Failed <%d>",
               static_cast<int>(detail));
    LogRepositoryReason("SeftaOpenDb");
    return unwind();
  }
  status = OBR_EndLoad(dbProject, &detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaOpenDb End Load of Library Failed <%d>",
               static_cast<int>(detail));
    LogRepositoryReason("SeftaOpenDb");
    return unwind();
  }
  if (!ReserveEntry()) {
    SEFTA_FAIL("SeftaOpenDb Not completed: no memory for the handle");
    return unwind();
  }
  void* db = nullptr;
  status = OBR_OpenRepository(dbProject, "SeftaLib", &connection, 1, openMode,
                              &db, &detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaOpenDb Open Repository Failed <%d>",
               static_cast<int>(detail));
    LogRepositoryReason("SeftaOpenDb");
    SeftaStatus failure = unwind();
    // The arguments of the call were checked above; what the repository
    // refuses as a bad parameter now is the connection text itself (one
    // that names no lasting database, say), the caller's input.
    return status == OBR_ERR_PARAM ? SEFTA_INVALID_PARAMETER : failure;
  }
  Register(db);
  *outDb = static_cast<DbHandle>(db);
  ReleaseConnection(&connection);
  return SEFTA_OK;
}

SeftaStatus iSefCloseDb(DbHandle db) {
  if (db == nullptr) {
    SEFTA_FAIL("SeftaCloseDb Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  {
    frame::GlobalLock lock;
    if (!BeginClose(db)) {
      SEFTA_FAIL("SeftaCloseDb Invalid Database Handle");
      return SEFTA_REPOSITORY_FAILURE;
    }
  }
  // Without the global lock: a call still using a database may need it
  // before it ends (SeftaLoadImpById's collection opens its project with
  // it). No call begins a new use meanwhile, and no other close begins,
  // since every database of the project is marked closing.
  WaitForUsesToEnd();

  frame::GlobalLock lock;
  uint32_t detail = 0;
  void* repository = db;
  ObrStatus status = OBR_CloseRepository(dbProject, &repository, &detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaCloseDb OBR_CloseRepository failed <%d>", int{status});
    OBR_CloseProject(&dbProject, &detail);
    dbProject = nullptr;
    InvalidateAll(db);
    OBR_End();
    EndClose();
    return SEFTA_REPOSITORY_FAILURE;
  }
  status = OBR_CloseProject(&dbProject, &detail);
  if (status != OBR_OK) {
    // The project, and the other databases in it, stay open.
    SEFTA_FAIL("SeftaCloseDb OBR_CloseProject failed <%d>", int{status});
    Unregister(db);
    ReopenOthers(db);
    OBR_End();
    EndClose();
    return SEFTA_REPOSITORY_FAILURE;
  }
  dbProject = nullptr;
  InvalidateAll(db);
  OBR_End();
  EndClose();
  return SEFTA_OK;
}

}  // namespace sefta::store
