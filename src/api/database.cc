// Exported functions of the database family: opening and closing, the
// records by id, and the single database objects.
#include "store/database.h"

#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "sefta/sefta.h"
#include "store/object_handles.h"
#include "store/records.h"

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaOpenDb(const void* connectInfo, uint8_t openMode,
                                     DbHandle* outDb) {
  return iSefOpenDb(connectInfo, openMode, outDb);
}

SEFTA_EXPORT SeftaStatus SeftaCloseDb(DbHandle db, uint32_t /*reserved*/) {
  return iSefCloseDb(db);
}

SEFTA_EXPORT SeftaStatus SeftaSaveById(DbHandle db, const void* data,
                                       uint32_t size, RecordKind kind,
                                       int64_t id) {
  return iSefSaveById(db, data, size, kind, id);
}

SEFTA_EXPORT SeftaStatus SeftaLoadById(DbHandle db, void** outData,
                                       uint32_t* outSize, RecordKind kind,
                                       int64_t id) {
  return iSefLoadById(db, outData, outSize, kind, id);
}

SEFTA_EXPORT SeftaStatus SeftaDeleteById(DbHandle db, const void* /*data*/,
                                         uint32_t /*size*/, RecordKind kind,
                                         int64_t id, uint32_t deleteFlags) {
  return iSefDeleteById(db, kind, id, deleteFlags);
}

SEFTA_EXPORT SeftaStatus SeftaSaveImpById(DbHandle db, ImpHandle handle,
                                          RecordKind kind, int64_t id) {
  return iSefSaveImpById(db, handle, kind, id);
}

SEFTA_EXPORT SeftaStatus SeftaLoadImpById(DbHandle db, ImpHandle* outHandle,
                                          RecordKind kind, int64_t id) {
  return iSefLoadImpById(db, outHandle, kind, id);
}

SEFTA_EXPORT SeftaStatus SeftaDeleteImpById(DbHandle db, ImpHandle* handle,
                                            int64_t id, RecordKind kind,
                                            uint32_t deleteFlags) {
  return iSefDeleteImpById(db, handle, id, kind, deleteFlags);
}

SEFTA_EXPORT SeftaStatus SeftaLoadCustomLib(void* /*first*/, void* /*second*/) {
  SEFTA_FAIL("SeftaLoadCustomLib Not Implemented");
  return SEFTA_CANNOT;
}

}  // extern "C"

SEFTA_EXPORT SeftaStatus SeftaLoadObject(void* db, void** object) {
  if (db == nullptr || object == nullptr) {
    SEFTA_FAIL("SeftaLoadObject Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  SeftaLock lock;
  if (!iSefCheckDb(db, "SeftaLoadObject")) {
    // As after a failed load, the caller's handle has been ended.
    if (*object != nullptr) OBR_FreeObjectHandle(object);
    return SEFTA_REPOSITORY_FAILURE;
  }
  uint32_t detail = 0;
  SeftaStatus status = iSefInitAndLoadObjectHnd(
      dbProject, db, nullptr, OBR_LOAD_FOR_READ, object, &detail);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaLoadObject iSefInitAndLoadObjectHnd failed <%d>",
               int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  return SEFTA_OK;
}

SEFTA_EXPORT SeftaStatus SeftaSaveObject(void* db, void* object) {
  if (db == nullptr || object == nullptr) {
    SEFTA_FAIL("SeftaSaveObject Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  SeftaLock lock;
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

SEFTA_EXPORT SeftaStatus SeftaDeleteObject(void* db, void* object,
                                           int deleteFlags) {
  if (db == nullptr || object == nullptr) {
    SEFTA_FAIL("SeftaDeleteObject Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  uint32_t detail = 0;
  // The handle ends whatever the outcome, so also for a database that is
  // not open.
  if (!iSefCheckDb(db, "SeftaDeleteObject")) {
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

SEFTA_EXPORT SeftaStatus SeftaAddObject(void* /*first*/, int64_t /*second*/,
                                        const char* /*third*/, void* /*fourth*/,
                                        uint32_t /*fifth*/) {
  SEFTA_FAIL("SeftaAddObject Not Implemented");
  return SEFTA_CANNOT;
}

SEFTA_EXPORT SeftaStatus SeftaGetNextObject(void* /*first*/, void** /*second*/,
                                            int64_t* /*third*/,
                                            char** /*fourth*/, void** /*fifth*/,
                                            uint32_t /*sixth*/) {
  SEFTA_FAIL("SeftaGetNextObject Not Implemented");
  return SEFTA_CANNOT;
}
