/*
 * Translates between the library's batch calls and the repository's, which keeps the batch itself;
 * no batch state is held here. Begin, commit and abort share one path: refuse null, take the
 * global lock, check the handle, call the repository, map its status. Save and delete functions
 * pass their result through the outcome hook, which can make a later commit fail.
 */
#include "store/batch.h"

#include <string>

#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "repository/obr_batch.h"
#include "store/database.h"

namespace sefta::store {
namespace {

// The repository's own account of the last failure, or a dash.
const char* Reason() {
  const char* text = OBR_GetLastErrorText();
  // Null and empty text both become a dash, so the %s in the messages always gets a string.
  return text != nullptr && text[0] != '\0' ? text : "-";
}

}  // namespace

SeftaStatus iSefBeginBatch(DbHandle db) {
  if (db == nullptr) {
    SEFTA_FAIL("SeftaBeginBatch Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  // Taken before the handle check: a close marks databases closing under this lock, so a handle
  // found open stays open, and dbProject valid, until the return.
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, "SeftaBeginBatch")) return SEFTA_REPOSITORY_FAILURE;
  uint32_t detail = 0;
  const ObrStatus status = OBR_BeginBatch(dbProject, db, &detail);
  if (status == OBR_OK) return SEFTA_OK;
  if (status == OBR_ERR_EXISTS) {
    SEFTA_FAIL("SeftaBeginBatch Not completed: %s", Reason());
    return SEFTA_CANNOT;
  }
  SEFTA_FAIL("SeftaBeginBatch OBR_BeginBatch failed <%d>: %s", int{status},
             Reason());
  return SEFTA_REPOSITORY_FAILURE;
}

SeftaStatus iSefCommitBatch(DbHandle db) {
  if (db == nullptr) {
    SEFTA_FAIL("SeftaCommitBatch Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, "SeftaCommitBatch")) return SEFTA_REPOSITORY_FAILURE;
  uint32_t detail = 0;
  const ObrStatus status = OBR_CommitBatch(dbProject, db, &detail);
  if (status == OBR_OK) return SEFTA_OK;
  // No batch to commit answers 2; any other failure falls through to 6.
  if (status == OBR_ERR_NOT_FOUND) {
    SEFTA_FAIL("SeftaCommitBatch Not completed: %s", Reason());
    return SEFTA_CANNOT;
  }
  SEFTA_FAIL("SeftaCommitBatch OBR_CommitBatch failed <%d>: %s", int{status},
             Reason());
  return SEFTA_REPOSITORY_FAILURE;
}

SeftaStatus iSefAbortBatch(DbHandle db) {
  if (db == nullptr) {
    SEFTA_FAIL("SeftaAbortBatch Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, "SeftaAbortBatch")) return SEFTA_REPOSITORY_FAILURE;
  uint32_t detail = 0;
  const ObrStatus status = OBR_AbortBatch(dbProject, db, &detail);
  if (status == OBR_OK) return SEFTA_OK;
  if (status == OBR_ERR_NOT_FOUND) {
    SEFTA_FAIL("SeftaAbortBatch Not completed: %s", Reason());
    return SEFTA_CANNOT;
  }
  SEFTA_FAIL("SeftaAbortBatch OBR_AbortBatch failed <%d>: %s", int{status},
             Reason());
  return SEFTA_REPOSITORY_FAILURE;
}

SeftaStatus iSefBatchOutcome(const void* db, SeftaStatus status,
                             const char* function) {
  if (status == SEFTA_OK || db == nullptr) return status;
  frame::GlobalLock lock;
  // Asks without logging, unlike iSefCheckDb, and leaves the caller's status unchanged.
  if (!iSefDbIsOpen(db)) return status;
  // With status 6 the reason reads as the function's name followed by "answered 6".
  const std::string reason =
      std::string(function) + " answered " + std::to_string(status);
  // Without a batch of this thread there is nothing to fail.
  OBR_FailBatch(dbProject, const_cast<void*>(db), reason.c_str());
  return status;
}

}  // namespace sefta::store
