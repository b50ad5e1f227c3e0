#include "store/database.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "frame/library_state.h"
#include "frame/log.h"
#include "os/install_path.h"
#include "repository/obr.h"

namespace sefta::store {

void* dbProject = nullptr;

namespace {

// The open databases. Changed only under the global lock and this mutex;
// read under either. The mutex lets SeftaDeleteObject, which takes no
// global lock, check its handle too.
std::mutex registryMutex;
std::vector<const void*> openDatabases;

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
  openDatabases.push_back(db);
}

void Unregister(const void* db) {
  std::lock_guard<std::mutex> guard(registryMutex);
  openDatabases.erase(
      std::remove(openDatabases.begin(), openDatabases.end(), db),
      openDatabases.end());
}

// The project has been closed, and every database in it with it. Each of
// them held one OBR_Init that its own close will now never end; `closing`,
// the handle being closed, ends its own.
void InvalidateAll(const void* closing) {
  size_t others = 0;
  {
    std::lock_guard<std::mutex> guard(registryMutex);
    for (const void* db : openDatabases) {
      if (db != closing) ++others;
    }
    openDatabases.clear();
  }
  for (size_t i = 0; i < others; ++i) OBR_End();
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
  return std::find(openDatabases.begin(), openDatabases.end(), db) !=
         openDatabases.end();
}

bool iSefCheckDb(const void* db, const char* function) {
  if (iSefDbIsOpen(db)) return true;
  SEFTA_FAIL("%s Invalid Database Handle", function);
  return false;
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

  frame::GlobalLock lock;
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
    lock.Unlock();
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
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, "SeftaCloseDb")) return SEFTA_REPOSITORY_FAILURE;

  uint32_t detail = 0;
  void* repository = db;
  ObrStatus status = OBR_CloseRepository(dbProject, &repository, &detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaCloseDb OBR_CloseRepository failed <%d>", int{status});
    OBR_CloseProject(&dbProject, &detail);
    dbProject = nullptr;
    InvalidateAll(db);
    OBR_End();
    return SEFTA_REPOSITORY_FAILURE;
  }
  status = OBR_CloseProject(&dbProject, &detail);
  if (status != OBR_OK) {
    // The project, and the other databases in it, stay open.
    SEFTA_FAIL("SeftaCloseDb OBR_CloseProject failed <%d>", int{status});
    Unregister(db);
    OBR_End();
    return SEFTA_REPOSITORY_FAILURE;
  }
  dbProject = nullptr;
  InvalidateAll(db);
  OBR_End();
  return SEFTA_OK;
}

}  // namespace sefta::store
