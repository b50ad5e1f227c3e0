#include "store/unreadable_record.h"

#include <cstdint>

#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/obr.h"
#include "store/database.h"
#include "store/object_handles.h"
#include "store/records.h"

namespace sefta::store {
namespace {

// A fresh handle in *record bound by OBR_CreateObject to the record `name`:
// designated when the record exists (*exists), a new object otherwise.
// 0, or 6 after its message.
SeftaStatus BindRecord(DbHandle db, const char* name, const char* function,
                       void** record, bool* exists) {
  if (iSefInitObjectHnd(record) != SEFTA_OK) return SEFTA_REPOSITORY_FAILURE;
  uint32_t detail = 0;
  const ObrStatus status = OBR_CreateObject(dbProject, db, kRecordClass, name,
                                            *record, &detail);
  *exists = status != OBR_OK && detail == OBR_DETAIL_EXISTS;
  if (status == OBR_OK || *exists) return SEFTA_OK;
  SEFTA_FAIL("%s OBR_CreateObject failed <%d>", function, int{status});
  iSefLogRepositoryError(function, status);
  return SEFTA_REPOSITORY_FAILURE;
}

}  // namespace

SeftaStatus iSefRenewUnreadableRecord(DbHandle db, const char* name,
                                      void** record) {
  bool exists = false;
  if (BindRecord(db, name, "SeftaSaveById", record, &exists) != SEFTA_OK) {
    return SEFTA_REPOSITORY_FAILURE;
  }
  if (exists) {
    uint32_t detail = 0;
    const ObrStatus status = OBR_RenewObject(*record, &detail);
    if (status != OBR_OK) {
      SEFTA_FAIL("SeftaSaveById OBR_RenewObject failed <%d>", int{status});
      iSefLogRepositoryError("SeftaSaveById", status);
      return SEFTA_REPOSITORY_FAILURE;
    }
  }
  SEFTA_INFO("SeftaSaveById the stored record %s does not load; it is "
             "replaced whole",
             name);
  return SEFTA_OK;
}

SeftaStatus iSefDesignateUnreadableRecord(DbHandle db, const char* name,
                                          const char* function,
                                          void** record) {
  bool exists = false;
  const SeftaStatus status = BindRecord(db, name, function, record, &exists);
  if (status == SEFTA_OK && exists) {
    SEFTA_INFO("%s the stored record %s does not load; it is removed unread",
               function, name);
    return SEFTA_OK;
  }
  // Gone meanwhile, the create made a new object, which is not saved.
  if (*record != nullptr) {
    uint32_t detail = 0;
    iSefInitUnloadAndFreeObj(record, &detail);
  }
  return SEFTA_REPOSITORY_FAILURE;
}

}  // namespace sefta::store
