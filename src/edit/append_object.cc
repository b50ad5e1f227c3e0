#include "edit/append_object.h"

#include <cstring>

#include "frame/log.h"
#include "os/memory.h"

namespace sefta::edit {
namespace {

// What one store put into the collection, so that it can be taken back.
struct Stored {
  uint32_t slot = collection::kNoSlot;
  const char* name = nullptr;  // the name entered, when nameCached
  bool nameCached = false;
  bool idCached = false;
  int64_t id = 0;
};

SeftaStatus Store(ImpCollection* collection, void* object, const char* name,
                  int64_t id, ObjectKind kind, Stored* stored) {
  bool isProperty = kind == ObjectKind::kProperty;
  if (kind == ObjectKind::kAsk) {
    try {
      repo::COBRObject wrapper;
      wrapper.Attach(object, false);
      isProperty = wrapper.IsA(collection::kPropertyClass) == 1;
    } catch (repo::COBRError& error) {
      SEFTA_FAIL("iAppendObject OBR Error %s", error.PrintError());
      return SEFTA_REPOSITORY_FAILURE;
    }
  }

  uint32_t slot = collection->elements.count();
  if (!collection->elements.FindFreeSlot(slot)) {
    SEFTA_FAIL("iAppendObject Add Failed Array Full");
    return SEFTA_STREAM_FAILURE;
  }
  // The element holds the object in its own first place: one record of
  // the collection's arena.
  collection::ElemObj* element = collection::iNewElementIn(collection);
  if (element != nullptr) collection::iInitElemObj(element, object);
  if (element == nullptr || !collection->elements.SetAt(element, slot)) {
    // The element never held the object for the caller's purposes: free the
    // record only, not the object.
    collection::iReleaseElementIn(collection, element);
    SEFTA_FAIL("iAppendObject Add Failed Array Full");
    return SEFTA_STREAM_FAILURE;
  }

  stored->slot = slot;
  stored->id = id;
  if (collection::CachesInUse(collection)) {
    // No key for a null name: the cache is never handed a null key. The
    // cache keeps its own copy, lower-cased for a property.
    if (collection->nameCache != nullptr && name != nullptr) {
      stored->name = name;
      if (collection->nameCache->InsertKey(name, std::strlen(name),
                                           static_cast<int32_t>(slot),
                                           isProperty) == 0) {
        stored->nameCached = true;
      } else {
        SEFTA_FAIL(
            "iAppendObject Failed Add on name cache --> disable optimizer");
        collection->optimizer = 0;
      }
    }
    if (!isProperty && collection->idCache != nullptr) {
      if (collection->idCache->Insert(id, static_cast<int32_t>(slot),
                                      element) == 0) {
        stored->idCached = true;
      } else {
        SEFTA_FAIL("iAppendObject Failed Add on Id cache --> disable optimizer");
        collection->optimizer = 0;
      }
    }
  }
  return SEFTA_OK;
}

// Takes a store back: the element leaves its slot and the caches, and the
// object is left to whoever holds it.
void Unstore(ImpCollection* collection, const Stored& stored) {
  if (stored.nameCached) collection::iForgetNameKey(collection, stored.name, stored.slot);
  if (stored.idCached) collection::iForgetIdKey(collection, stored.id, stored.slot);
  auto* element = collection::ElementAt(collection, stored.slot);
  collection->elements.RemoveAt(stored.slot);
  if (element != nullptr) collection::iReleaseElemArray(element);
  collection::iReleaseElementIn(collection, element);
}

SeftaStatus AppendWrapped(ImpCollection* collection, repo::COBRObject& wrapper,
                          const char* name, int64_t id, ObjectKind kind) {
  Stored stored;
  SeftaStatus status = Store(collection, static_cast<void*>(wrapper), name, id,
                             kind, &stored);
  if (status == SEFTA_OK) {
    // Should the wrapper not let the handle go, the collection gives it up
    // again: one owner only.
    try {
      wrapper.Detach();
    } catch (repo::COBRError&) {
      Unstore(collection, stored);
      throw;
    }
  }
  return status;
}

}  // namespace

SeftaStatus iAppendObject(ImpCollection* collection, void* object,
                          const char* name, int64_t id) {
  Stored stored;
  return Store(collection, object, name, id, ObjectKind::kAsk, &stored);
}

SeftaStatus iAppendPropertyObj(ImpCollection* collection,
                               collection::Property* property) {
  int64_t id = 0;
  const char* name = nullptr;
  property->GetItem(collection::kItemId, id);
  property->GetItemPtr(collection::kItemName, name);
  return AppendWrapped(collection, *property, name, id, ObjectKind::kAsk);
}

SeftaStatus iAppendResourceObj(ImpCollection* collection,
                               collection::Resource* resource) {
  int64_t id = 0;
  const char* name = nullptr;
  resource->GetItem(collection::kItemId, id);
  resource->GetItemPtr(collection::kItemName, name);
  return AppendWrapped(collection, *resource, name, id, ObjectKind::kAsk);
}

SeftaStatus iAppendWrappedObj(ImpCollection* collection, repo::COBRObject& wrapper,
                              const char* name, int64_t id, ObjectKind kind) {
  return AppendWrapped(collection, wrapper, name, id, kind);
}

}  // namespace sefta::edit
