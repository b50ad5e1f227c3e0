#include "edit/append_object.h"

#include "collection/names.h"
#include "frame/log.h"
#include "platform/memory.h"

SeftaStatus iAppendObject(ImpCollection* collection, void* object,
                          const char* name, int64_t id) {
  bool isProperty = false;
  try {
    COBRObject wrapper;
    wrapper.Attach(object, false);
    isProperty = wrapper.IsA(kPropertyClass) == 1;
  } catch (COBRError& error) {
    SEFTA_FAIL("iAppendObject OBR Error %s", error.PrintError());
    return SEFTA_REPOSITORY_FAILURE;
  }

  // No key for a null name: the cache is never handed a null key.
  char* key = sefta::CopyName(name, isProperty);
  uint32_t slot = collection->elements.count();
  ElemObj* element = nullptr;
  if (!collection->elements.FindFreeSlot(slot)) {
    SEFTA_FAIL("iAppendObject Add Failed Array Full");
    sefta::MemFree(key);
    return SEFTA_STREAM_FAILURE;
  }
  element = iNewSefTAElemObj();
  if (element == nullptr || !iInitSefTAElemObj(element, object) ||
      !collection->elements.SetAt(element, slot)) {
    // The element never held the object for the caller's purposes: free the
    // record and its array only, not the object.
    if (element != nullptr) sefta::MemFree(element->objects);
    sefta::MemFree(element);
    SEFTA_FAIL("iAppendObject Add Failed Array Full");
    sefta::MemFree(key);
    return SEFTA_STREAM_FAILURE;
  }

  bool cachesInUse = CachesInUse(collection);
  if (cachesInUse) {
    // A name whose key copy could not be made is missing from the cache as
    // surely as one the cache refused.
    if (collection->nameCache != nullptr && name != nullptr &&
        (key == nullptr ||
         collection->nameCache->Insert(key, static_cast<int32_t>(slot), 1) != 0)) {
      SEFTA_FAIL("iAppendObject Failed Add on name cache --> disable optimizer");
      collection->optimizer = 0;
    }
    if (!isProperty && collection->idCache != nullptr &&
        collection->idCache->Insert(id, static_cast<int32_t>(slot)) != 0) {
      SEFTA_FAIL("iAppendObject Failed Add on Id cache --> disable optimizer");
      collection->optimizer = 0;
    }
  }
  sefta::MemFree(key);
  return SEFTA_OK;
}

namespace {

SeftaStatus AppendWrapped(ImpCollection* collection, COBRObject& wrapper) {
  int64_t id = 0;
  const char* name = nullptr;
  wrapper.GetItem(kItemId, id);
  wrapper.GetItemPtr(kItemName, name);
  SeftaStatus status =
      iAppendObject(collection, static_cast<void*>(wrapper), name, id);
  if (status == SEFTA_OK) wrapper.Detach();
  return status;
}

}  // namespace

SeftaStatus iAppendPropertyObj(ImpCollection* collection, Property* property) {
  return AppendWrapped(collection, *property);
}

SeftaStatus iAppendResourceObj(ImpCollection* collection, Resource* resource) {
  return AppendWrapped(collection, *resource);
}
