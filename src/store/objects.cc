#include "store/objects.h"

#include <cstdint>

#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "store/database.h"
#include "store/object_handles.h"

namespace sefta::store {

SeftaStatus iSefLoadDesignatedObject(void* db, void** object,
                                     ObrStatus* loadStatus) {
  uint32_t detail = 0;
  SeftaStatus status = iSefInitAndLoadObjectHnd(
      dbProject, db, nullptr, OBR_LOAD_FOR_READ, object, &detail, loadStatus);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaLoadObject iSefInitAndLoadObjectHnd failed <%d>",
               int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  return SEFTA_OK;
}

SeftaStatus iSefLoadDbObject(void* db, void** object) {
  if (db == nullptr || object == nullptr) {
    SEFTA_FAIL("SeftaLoadObject Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, "SeftaLoadObject")) {
    // As after a failed load, the caller's handle has been ended.
    if (*object != nullptr) OBR_FreeObjectHandle(object);
    return SEFTA_REPOSITORY_FAILURE;
  }
  return iSefLoadDesignatedObject(db, object);
}

SeftaStatus iSefSaveDbObject(void* db, void* object) {
  if (db == nullptr || object == nullptr) {
    SEFTA_FAIL("SeftaSaveObject Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  frame::GlobalLock lock;
  if (!iSefCheckDb(db, "SeftaSaveObject")) return SEFTA_REPOSITORY_FAILURE;
  uint32_t detail = 0;
  // Not examined: a database that stays read-only makes the save fail.
  OBR_SwitchToWrite(dbProject, db, &detail);
  SeftaStatus status = iSefSaveObject(object, OBR_SAVE_WHOLE, &detail);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaSaveObject iSefSaveObject failed <%d>", int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  return SEFTA_OK;
}

SeftaStatus iSefDeleteDbObject(void* db, void* object, int deleteFlags) {
  if (db == nullptr || object == nullptr) {
    SEFTA_FAIL("SeftaDeleteObject Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  uint32_t detail = 0;
  // The handle ends whatever the outcome, so also for a database that is
  // not open. Without the global lock, the use alone keeps a close from
  // freeing the object's repository during the delete.
  sefta::store::ScopedDbUse use;
  if (!use.Begin(db, "SeftaDeleteObject")) {
    iSefInitUnloadAndFreeObj(&object, &detail);
    return SEFTA_REPOSITORY_FAILURE;
  }
  ObrStatus status =
      OBR_DeleteObjectEx(object, static_cast<uint32_t>(deleteFlags), &detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("SeftaDeleteObject OBR_DeleteObjectEx failed <%d>", int{status});
    iSefLogRepositoryError("SeftaDeleteObject", status);
  }
  iSefInitUnloadAndFreeObj(&object, &detail);
  return status == OBR_OK ? SEFTA_OK : SEFTA_REPOSITORY_FAILURE;
}

}  // namespace sefta::store
