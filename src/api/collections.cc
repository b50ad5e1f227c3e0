// Exported functions of the collections family: create, delete, merge
// callback, and the object handle lookups.
#include "collection/collection.h"
#include "collection/lookup.h"
#include "frame/log.h"
#include "sefta/sefta.h"

namespace {

// Stores objects[0] of the element in `slot`. An element whose objects were
// moved out by an append holds none, and an element that is no objects
// element holds no handle at all: not found, *object untouched.
SeftaStatus HandOutPrimary(ImpHandle handle, uint32_t slot, void** object) {
  sefta::collection::ElemObj* element =
      sefta::collection::ElementAt(handle, slot);
  if (element == nullptr || element->kind != sefta::collection::kElemObjects ||
      element->count == 0 || element->objects == nullptr) {
    return SEFTA_NOT_FOUND;
  }
  if (object != nullptr) *object = element->objects[0];
  return SEFTA_OK;
}

}  // namespace

extern "C" {

SEFTA_EXPORT ImpHandle SeftaImpCreateImpHandle(void) {
  return sefta::collection::iSeftaNewImp();
}

SEFTA_EXPORT SeftaStatus SeftaImpDeleteImpHandle(ImpHandle handle) {
  return sefta::collection::iSeftaDeleteImp(handle);
}

SEFTA_EXPORT SeftaStatus SeftaImpSetMergeCallback(ImpHandle handle,
                                                  MergeCallback callback,
                                                  uint32_t /*reserved*/) {
  if (handle == nullptr) {
    SEFTA_FAIL("SeftaImpSetMergeCallback Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  handle->mergeCallback = callback;
  return SEFTA_OK;
}

}  // extern "C"

SEFTA_EXPORT SeftaStatus SeftaFindObject(ImpHandle handle, const char* name,
                                         void** object, uint32_t /*flags*/) {
  if (handle == nullptr || name == nullptr) {
    SEFTA_FAIL("SeftaFindObject Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  uint32_t slot = sefta::collection::kNoSlot;
  SeftaStatus status = sefta::collection::iFindObjectIdx(
      handle, 0, name, &slot, sefta::collection::kSearchByName);
  if (status == SEFTA_OK) status = HandOutPrimary(handle, slot, object);
  return status;
}

SEFTA_EXPORT SeftaStatus SeftaFindObjectById(ImpHandle handle, int64_t id,
                                             void** object, uint32_t /*flags*/) {
  if (handle == nullptr || id == -1) {
    SEFTA_FAIL("SeftaFindObjectById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  uint32_t slot = sefta::collection::kNoSlot;
  SeftaStatus status = sefta::collection::iFindObjectIdx(
      handle, id, nullptr, &slot, sefta::collection::kSearchById);
  if (status == SEFTA_OK) status = HandOutPrimary(handle, slot, object);
  SEFTA_INFO("SeftaFindObjectById completed res %d", static_cast<int>(status));
  return status;
}
