#include "collection/collection.h"

#include <cstddef>
#include <cstring>

#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/cobr_object.h"
#include "os/memory.h"
#include "repository/obr.h"

namespace sefta::collection {

using os::MemCalloc;
using os::MemDelete;
using os::MemFree;
using os::MemNew;
using os::MemRealloc;

ImpCollection* iSeftaNewImp() {
  if (!frame::iSeftaInit()) {
    SEFTA_FAIL("SeftaImpCreateImpHandle iSeftaInit Failed");
    return nullptr;
  }
  auto* collection = static_cast<ImpCollection*>(MemCalloc(1, sizeof(ImpCollection)));
  if (collection == nullptr) return nullptr;
  new (&collection->elements) PtrVector();
  collection->elements.Init(nullptr, kElementsStep, nullptr);
  collection->optimizer = 1;
  collection->nameCache = MemNew<StringTreeCache>();
  collection->idCache =
      MemNew<Int64HashCache>(kIdCacheSlots, 0, &Int64HashCache::BasicHashFunc1,
                             &Int64HashCache::BasicHashFunc2,
                             &Int64HashCache::BasicProbeFunc);
  if (collection->elements.capacity() == 0 || collection->nameCache == nullptr ||
      collection->idCache == nullptr) {
    iSeftaDeleteImp(collection);
    return nullptr;
  }
  return collection;
}

namespace {

// An element and its first handle places, in one block: most elements hold
// one object, and a block less per element is an allocation less per add.
// The record comes first, so the block is released as the record.
struct ElementBlock {
  ElemObj element;
  void* places[kElementGrowth];
};
static_assert(offsetof(ElementBlock, element) == 0);

void** OwnPlaces(ElemObj* element) {
  return reinterpret_cast<ElementBlock*>(element)->places;
}

}  // namespace

ElemObj* iNewElemObj() {
  auto* block = static_cast<ElementBlock*>(MemCalloc(1, sizeof(ElementBlock)));
  return block == nullptr ? nullptr : &block->element;
}

bool iInitElemObj(ElemObj* element, void* object) {
  element->kind = kElemObjects;
  element->objects = OwnPlaces(element);
  element->capacity = kElementGrowth;
  element->objects[0] = object;
  element->count = 1;
  return true;
}

bool iAppendSefTAElemObj(ElemObj* element, void* object) {
  if (element->objects == nullptr) {
    // A released element keeps its count, but the handles it counted are
    // gone: it starts over with its own places rather than write behind a
    // null array or count places that hold nothing.
    element->objects = OwnPlaces(element);
    element->capacity = kElementGrowth;
    element->count = 0;
  }
  if (element->capacity == element->count) {
    if (element->capacity >= kMaxElementHandles) {
      SEFTA_FAIL("iAppendSefTAElemObj failed realloc");
      return false;
    }
    uint16_t grown = static_cast<uint16_t>(element->capacity + kElementGrowth);
    // Out of the element's own places the array moves to a block of its
    // own (a realloc of nothing, then the places copied); later growths
    // reallocate that block.
    bool own = element->objects == OwnPlaces(element);
    void** objects = static_cast<void**>(MemRealloc(
        own ? nullptr : element->objects, grown * sizeof(void*)));
    if (objects == nullptr) {
      SEFTA_FAIL("iAppendSefTAElemObj failed realloc");
      return false;
    }
    if (own) {
      std::memcpy(objects, element->objects, element->count * sizeof(void*));
    }
    element->objects = objects;
    element->capacity = grown;
  }
  element->objects[element->count] = object;
  element->count = static_cast<uint16_t>(element->count + 1);
  return true;
}

void iReleaseElemArray(ElemObj* element) {
  if (element->objects != OwnPlaces(element)) MemFree(element->objects);
  element->objects = nullptr;
}

void iReleaseObject(void* handle, const char* who) {
  // The wrapper owns the handle: should Unload fail, the wrapper's end still
  // releases the object. A handle the wrapper could not even take is
  // released directly.
  repo::COBRObject owner;
  try {
    owner.Attach(handle, true);
    owner.Unload();
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("%s OBR Error %s", who, error.PrintError());
    if (static_cast<void*>(owner) != handle) OBR_FreeObjectHandle(&handle);
  }
}

void iFreeSefTAElemObj(ElemObj* element) {
  if (element->kind == kElemObjects) {
    for (uint16_t i = 0; i < element->count && element->objects != nullptr;
         ++i) {
      iReleaseObject(element->objects[i], "iFreeSefTAElemObj");
    }
    iReleaseElemArray(element);
    return;
  }
  // A buffer of size 0 is released too (without the message): keeping it
  // would leak it, as nothing refers to it once the element is gone.
  if (element->data != nullptr) {
    if (element->size > 0) {
      SEFTA_TRACE("Free Serialized Object (size %d)",
                  static_cast<int>(element->size));
    }
    MemFree(element->data);
    element->data = nullptr;
  }
  element->size = 0;
}

void iDeleteElemObj(ElemObj* element) {
  if (element == nullptr) return;
  iFreeSefTAElemObj(element);
  MemFree(element);
}

SeftaStatus iSeftaDeleteImp(ImpCollection* collection) {
  if (collection == nullptr) {
    SEFTA_FAIL("SeftaImpDeleteImpHandle Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  if (collection->nameCache != nullptr) {
    collection->nameCache->DeleteAll(nullptr, DeleteKeyString);
    MemDelete(collection->nameCache);
  }
  if (collection->idCache != nullptr) {
    collection->idCache->DeleteAll(nullptr);
    MemDelete(collection->idCache);
  }
  uint32_t slot = PtrVector::kBeforeFirst;
  while (void* element = collection->elements.Next(slot)) {
    iDeleteElemObj(static_cast<ElemObj*>(element));
  }
  collection->elements.Reset();
  collection->idCache = nullptr;
  collection->nameCache = nullptr;
  collection->mergeCallback = nullptr;
  collection->elements.Destroy();
  collection->elements.~PtrVector();
  MemFree(collection);
  return SEFTA_OK;
}

namespace {

uint32_t SlotOf(void* value) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
}

}  // namespace

bool iForgetNameKey(ImpCollection* collection, const char* name,
                    uint32_t slot) {
  void* value = nullptr;
  if (collection->nameCache == nullptr || name == nullptr ||
      collection->nameCache->Find(name, value) != 0 || SlotOf(value) != slot) {
    return false;
  }
  // The cache only reads the key; it releases its own copy.
  collection->nameCache->Delete(const_cast<char*>(name), value,
                                DeleteKeyString);
  return true;
}

bool iForgetIdKey(ImpCollection* collection, int64_t id, uint32_t slot) {
  void* value = nullptr;
  if (collection->idCache == nullptr ||
      collection->idCache->Find(id, value) != 0 || SlotOf(value) != slot) {
    return false;
  }
  collection->idCache->Delete(id, value);
  return true;
}

}  // namespace sefta::collection
