#include "store/records.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "frame/library_state.h"
#include "frame/log.h"
#include "os/memory.h"
#include "repository/obr.h"
#include "store/database.h"
#include "store/object_handles.h"

namespace {

// Releases a record object; the functions that do so on their failure
// paths have a failure of their own to report.
void ReleaseRecord(void** record) {
  uint32_t detail = 0;
  iSefInitUnloadAndFreeObj(record, &detail);
}

// Sets one item from `length` bytes at `value`; false on failure, and for
// the Id also when the repository took one byte or less.
bool SetRecordItem(void* record, const char* item, const void* value,
                   uint32_t length, bool checkLength) {
  uint32_t detail = 0;
  ObrStatus status = OBR_SetProperty(record, item, value, &length, &detail);
  if (status == OBR_OK && (!checkLength || length > 1)) return true;
  SEFTA_FAIL("SeftaSaveById OBR_SetProperty failed <%d>", int{status});
  return false;
}

}  // namespace

void iSefRecordName(RecordKind kind, int64_t id, char* name) {
  memset(name, 0, kRecordNameSize);
  const char* suffix = nullptr;
  switch (kind) {
    case SEFTA_KIND_GROUP:
      suffix = "_Group";
      break;
    case SEFTA_KIND_USER:
      suffix = "_User";
      break;
    case SEFTA_KIND_SLP_GROUP:
      suffix = "_SLPGroup";
      break;
    default:
      return;  // the name stays empty
  }
  snprintf(name, kRecordNameSize, "%" PRId64 "%s", id, suffix);
}

SeftaStatus iSefSaveById(DbHandle db, const void* data, uint32_t size,
                         RecordKind kind, int64_t id) {
  if (db == nullptr || data == nullptr) {
    SEFTA_FAIL("SeftaSaveById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  // Not examined: without a handle the create below fails and says so.
  void* record = nullptr;
  iSefInitObjectHnd(&record);

  SeftaLock lock;
  if (!iSefCheckDb(db, "SeftaSaveById")) {
    ReleaseRecord(&record);
    return SEFTA_REPOSITORY_FAILURE;
  }
  uint32_t detail = 0;
  ObrStatus status =
      OBR_CreateObject(dbProject, db, kRecordClass, name, record, &detail);
  if (status != OBR_OK) {
    if (detail == OBR_DETAIL_EXISTS) {
      // The record exists: load it into the same handle and overwrite its
      // items. SeftaLoadObject takes the lock once more.
      SeftaStatus loadStatus = SeftaLoadObject(db, &record);
      if (loadStatus != SEFTA_OK) {
        SEFTA_FAIL("SeftaSaveById SeftaLoadObject failed <%d>",
                   int{loadStatus});
        ReleaseRecord(&record);
        return SEFTA_REPOSITORY_FAILURE;
      }
    } else {
      SEFTA_FAIL("SeftaSaveById OBR_CreateObject failed <%d>", int{status});
      iSefLogRepositoryError("SeftaSaveById", status);
      ReleaseRecord(&record);
      return SEFTA_REPOSITORY_FAILURE;
    }
  }
  lock.Unlock();

  // The items are written in this order; a failure leaves the stored record
  // as it was, since nothing is saved.
  const uint8_t kindByte = kind;
  if (!SetRecordItem(record, kRecordItemId, &id, sizeof id, true) ||
      !SetRecordItem(record, kRecordItemType, &kindByte, 1, false) ||
      !SetRecordItem(record, kRecordItemData, data, size, false)) {
    ReleaseRecord(&record);
    return SEFTA_REPOSITORY_FAILURE;
  }
  status = OBR_SaveObject(record, OBR_SAVE_WHOLE, &detail);
  if (status != OBR_OK) {
    // The repository's text names the reason, such as a read-only database.
    SEFTA_FAIL("SeftaSaveById OBR_SaveObject failed <%d>: %s", int{status},
               OBR_GetLastErrorText());
    ReleaseRecord(&record);
    return SEFTA_REPOSITORY_FAILURE;
  }
  SeftaStatus freeStatus = iSefInitUnloadAndFreeObj(&record, &detail);
  if (freeStatus != SEFTA_OK) {
    SEFTA_FAIL("SeftaSaveById iSefInitUnloadAndFreeObj failed <%d>",
               int{freeStatus});
    return SEFTA_REPOSITORY_FAILURE;
  }
  return SEFTA_OK;
}

SeftaStatus iSefLoadById(DbHandle db, void** outData, uint32_t* outSize,
                         RecordKind kind, int64_t id) {
  if (db == nullptr || outData == nullptr || outSize == nullptr) {
    SEFTA_FAIL("SeftaLoadById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  SEFTA_TRACE("SeftaLoadById Called for %s", name);

  SeftaLock lock;
  if (!iSefCheckDb(db, "SeftaLoadById")) return SEFTA_REPOSITORY_FAILURE;
  void* record = nullptr;
  uint32_t detail = 0;
  SeftaStatus status = iSefInitAndLoadObjectHnd(
      dbProject, db, name, OBR_LOAD_FOR_READ, &record, &detail);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaLoadById iSefInitAndLoadObjectHnd failed <%d>",
               int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  lock.Unlock();

  // An empty collection serializes to one byte: such a record holds no
  // collection to hand out.
  uint32_t length = 0;
  ObrStatus obrStatus =
      OBR_GetProperty(record, kRecordItemData, nullptr, &length, &detail);
  if (obrStatus != OBR_OK || length <= 1) {
    ReleaseRecord(&record);
    SEFTA_FAIL("SeftaLoadById OBR_GetProperty failed. Collection Empty. ");
    return SEFTA_REPOSITORY_FAILURE;
  }
  // At least ten zero bytes follow the data, so that a reader that runs
  // past a truncated collection meets zeros.
  void* buffer = sefta::MemCalloc(size_t{length} + kLoadPadding, 1);
  if (buffer == nullptr) {
    ReleaseRecord(&record);
    SEFTA_FAIL("SeftaLoadById MEMORY ALLOCATION FAIL");
    return SEFTA_CANNOT;
  }
  obrStatus =
      OBR_GetProperty(record, kRecordItemData, buffer, &length, &detail);
  if (obrStatus != OBR_OK) {
    sefta::MemFree(buffer);
    SEFTA_FAIL("SeftaLoadById OBR_GetProperty failed.");
    ReleaseRecord(&record);
    return SEFTA_REPOSITORY_FAILURE;
  }
  *outData = buffer;
  *outSize = length;
  ReleaseRecord(&record);
  return SEFTA_OK;
}

SeftaStatus iSefDeleteById(DbHandle db, RecordKind kind, int64_t id,
                           uint32_t deleteFlags) {
  if (db == nullptr) {
    SEFTA_FAIL("SeftaDeleteById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  SeftaLock lock;
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  if (!iSefCheckDb(db, "SeftaDeleteById")) return SEFTA_REPOSITORY_FAILURE;
  void* record = nullptr;
  uint32_t detail = 0;
  SeftaStatus status = iSefInitAndLoadObjectHnd(
      dbProject, db, name, OBR_LOAD_FOR_READ, &record, &detail);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaDeleteById iSefInitAndLoadObjectHnd failed <%d>",
               int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  lock.Unlock();

  ObrStatus obrStatus = OBR_DeleteObjectEx(record, deleteFlags, &detail);
  if (obrStatus == OBR_OK) {
    iSefInitUnloadAndFreeObj(&record, &detail);
    return SEFTA_OK;
  }
  SEFTA_FAIL("SeftaDeleteById OBR_DeleteObjectEx failed <%d>", int{obrStatus});
  iSefLogRepositoryError("SeftaDeleteById", obrStatus);
  ReleaseRecord(&record);
  return SEFTA_REPOSITORY_FAILURE;
}

SeftaStatus iSefSaveImpById(DbHandle db, ImpHandle handle, RecordKind kind,
                            int64_t id) {
  if (db == nullptr || handle == nullptr) {
    SEFTA_FAIL("SeftaSaveImpById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  if (!iSefCheckDb(db, "SeftaSaveImpById")) return SEFTA_REPOSITORY_FAILURE;
  void* buffer = nullptr;
  uint32_t size = 0;
  SeftaStatus status = SeftaSerialize(handle, &buffer, &size);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaSaveImpById SeftaSerialize failed <%d>", int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  status = SeftaSaveById(db, buffer, size, kind, id);
  SeftaFree(buffer, size);
  return status;
}

SeftaStatus iSefLoadImpById(DbHandle db, ImpHandle* outHandle, RecordKind kind,
                            int64_t id) {
  if (db == nullptr || outHandle == nullptr) {
    SEFTA_FAIL("SeftaLoadImpById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);

  SeftaLock lock;
  if (!iSefCheckDb(db, "SeftaLoadImpById")) return SEFTA_REPOSITORY_FAILURE;
  void* record = nullptr;
  uint32_t detail = 0;
  SeftaStatus status = iSefInitAndLoadObjectHnd(
      dbProject, db, name, OBR_LOAD_FOR_READ, &record, &detail);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaLoadImpById iSefInitAndLoadObjectHnd failed <%d>",
               int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  lock.Unlock();

  uint32_t length = 0;
  ObrStatus obrStatus =
      OBR_GetProperty(record, kRecordItemData, nullptr, &length, &detail);
  if (obrStatus != OBR_OK || length <= 1) {
    ReleaseRecord(&record);
    SEFTA_FAIL("SeftaLoadImpById OBR_GetProperty. Collection Empty.");
    return SEFTA_REPOSITORY_FAILURE;
  }
  void* buffer = sefta::MemCalloc(size_t{length} + 1, 1);
  if (buffer == nullptr) {
    ReleaseRecord(&record);
    SEFTA_FAIL("SeftaLoadImpById MEMORY ALLOC FAIL");
    return SEFTA_CANNOT;
  }
  obrStatus =
      OBR_GetProperty(record, kRecordItemData, buffer, &length, &detail);
  if (obrStatus != OBR_OK) {
    ReleaseRecord(&record);
    sefta::MemFree(buffer);
    SEFTA_FAIL("SeftaLoadImpById OBR_GetProperty failed <%d>", int{obrStatus});
    return SEFTA_REPOSITORY_FAILURE;
  }
  ImpHandle collection = nullptr;
  status = SeftaDeserialize(static_cast<char*>(buffer), length, &collection);
  if (status != SEFTA_OK) {
    ReleaseRecord(&record);
    sefta::MemFree(buffer);
    SEFTA_FAIL("SeftaLoadImpById SeftaDeserialize failed");
    return SEFTA_REPOSITORY_FAILURE;
  }
  sefta::MemFree(buffer);
  ReleaseRecord(&record);
  *outHandle = collection;
  return SEFTA_OK;
}

SeftaStatus iSefDeleteImpById(DbHandle db, ImpHandle* handle, int64_t id,
                              RecordKind kind, uint32_t deleteFlags) {
  if (db == nullptr || handle == nullptr) {
    SEFTA_FAIL("SeftaDeleteImpById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  char name[kRecordNameSize];
  iSefRecordName(kind, id, name);
  SeftaLock lock;
  if (!iSefCheckDb(db, "SeftaDeleteImpById")) return SEFTA_REPOSITORY_FAILURE;
  void* record = nullptr;
  uint32_t detail = 0;
  // Loaded for update: the record is about to be removed.
  SeftaStatus status = iSefInitAndLoadObjectHnd(
      dbProject, db, name, OBR_LOAD_FOR_UPDATE, &record, &detail);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaDeleteImpById iSefInitAndLoadObjectHnd failed");
    return SEFTA_REPOSITORY_FAILURE;  // the collection is untouched
  }
  lock.Unlock();

  ObrStatus obrStatus = OBR_DeleteObjectEx(record, deleteFlags, &detail);
  if (obrStatus != OBR_OK) {
    SEFTA_FAIL("SeftaDeleteImpById OBR_DeleteObjectEx failed <%d>",
               int{obrStatus});
    iSefLogRepositoryError("SeftaDeleteImpById", obrStatus);
  }
  iSefInitUnloadAndFreeObj(&record, &detail);
  SeftaImpDeleteImpHandle(*handle);
  *handle = nullptr;
  return obrStatus == OBR_OK ? SEFTA_OK : SEFTA_REPOSITORY_FAILURE;
}
