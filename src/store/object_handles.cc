/*
 * Wraps the repository's handle calls and turns their ObrStatus into a SeftaStatus, logging
 * failures on the way. A handle is made by the init function, filled by the load, which makes one
 * itself if needed, and given back through unload and free, the path ScopedObjectHandle also
 * takes. Nothing here locks, and the repository's error text must be read before another
 * repository call can replace it.
 */
#include "store/object_handles.h"

#include <string>

#include "frame/log.h"
#include "repository/obr.h"

namespace sefta::store {

SeftaStatus iSefInitObjectHnd(void** object) {
  ObrStatus status = OBR_InitObjectHandle(object);
  if (status != OBR_OK) {
    SEFTA_FAIL("iSefInitObjectHnd OBR_InitObjectHandle failed <%d>",
               int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  return SEFTA_OK;
}

SeftaStatus iSefInitAndLoadObjectHnd(void* project, void* db, const char* name,
                                     uint32_t mode, void** object,
                                     uint32_t* detail, ObrStatus* loadStatus,
                                     bool* missing) {
  // Set before the handle is made, so a caller that gets 6 with OBR_OK here knows the load was
  // never tried.
  if (loadStatus != nullptr) *loadStatus = OBR_OK;
  if (*object == nullptr) {
    SeftaStatus initStatus = iSefInitObjectHnd(object);
    if (initStatus != SEFTA_OK) {
      SEFTA_FAIL("iSefInitAndLoadObjectHnd iSefInitObjectHnd failed <%d>",
                 int{initStatus});
      return SEFTA_REPOSITORY_FAILURE;
    }
  }
  const ObrStatus status =
      OBR_LoadObject(project, db, name, mode, *object, detail);
  if (loadStatus != nullptr) *loadStatus = status;
  if (status == OBR_OK) return SEFTA_OK;
  // Taken before the handle is ended, whose call may leave its own text.
  const std::string reason = OBR_GetLastErrorText();

  // Ends a handle the caller passed in as well as one made above, so the caller must not use its
  // old value again.
  ObrStatus freeStatus = OBR_FreeObjectHandle(object);
  if (freeStatus != OBR_OK) {
    SEFTA_FAIL("iSefInitAndLoadObjectHnd OBR_FreeObjectHandle failed <%d>",
               int{freeStatus});
    return SEFTA_REPOSITORY_FAILURE;
  }
  // *missing is only ever set to true, so the caller initialises it to false. When the free above
  // failed, 6 was returned and *missing stays untouched, even for an absent object.
  if (missing != nullptr && status == OBR_ERR_NOT_FOUND) {
    *missing = true;
    return SEFTA_NOT_FOUND;
  }
  SEFTA_FAIL("iSefInitAndLoadObjectHnd OBR_LoadObject failed <%d>",
             int{status});
  if (status != OBR_ERR_NOT_FOUND && !reason.empty()) {
    SEFTA_FAIL("iSefInitAndLoadObjectHnd OBR Error %s", reason.c_str());
  }
  return SEFTA_REPOSITORY_FAILURE;
}

SeftaStatus iSefInitUnloadAndFreeObj(void** object, uint32_t* detail) {
  if (object == nullptr || *object == nullptr) return SEFTA_INVALID_PARAMETER;
  // An object that is no longer loaded (deleted, or never loaded) refuses
  // the unload; the handle is ended all the same.
  OBR_UnloadObjectEx(*object, 0, detail);
  ObrStatus status = OBR_FreeObjectHandle(object);
  if (status != OBR_OK) {
    SEFTA_FAIL("iSefInitUnloadAndFreeObj OBR_FreeObjectHandle failed <%d>",
               int{status});
    return SEFTA_REPOSITORY_FAILURE;
  }
  return SEFTA_OK;
}

SeftaStatus ScopedObjectHandle::Release() {
  uint32_t detail = 0;
  SeftaStatus status = iSefInitUnloadAndFreeObj(&handle_, &detail);
  // Makes a second Release, such as the destructor's after an explicit one, stop at the null check
  // with status 1.
  handle_ = nullptr;
  return status;
}

SeftaStatus iSefSaveObject(void* object, uint32_t saveFlags, uint32_t* detail) {
  ObrStatus status = OBR_SaveObject(object, saveFlags, detail);
  if (status != OBR_OK) {
    SEFTA_FAIL("iSefSaveObject OBR_SaveObject failed <%d>", int{status});
    iSefLogRepositoryError("iSefSaveObject", status);
    return SEFTA_REPOSITORY_FAILURE;
  }
  return SEFTA_OK;
}

void iSefLogRepositoryError(const char* function, ObrStatus status) {
  if (status == OBR_ERR_NOT_FOUND || status == OBR_ERR_EXISTS) return;
  const char* reason = OBR_GetLastErrorText();
  if (reason != nullptr && reason[0] != '\0') {
    SEFTA_FAIL("%s OBR Error %s", function, reason);
  }
}

}  // namespace sefta::store
