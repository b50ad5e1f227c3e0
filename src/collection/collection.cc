#include "collection/collection.h"

#include <cstddef>
#include <cstring>

#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/cobr_object.h"
#include "os/memory.h"
#include "repository/obr.h"

namespace sefta::collection {

using os::MemAlloc;
using os::MemAllocSlab;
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

// The records of one collection's own adds, in slabs that grow from 8 to
// 512 records; released records are kept for the next.
struct ElementArena {
  struct Slab {
    Slab* next;
    uint32_t size;  // records
    uint32_t used;
    ElementBlock* blocks() { return reinterpret_cast<ElementBlock*>(this + 1); }
  };
  static constexpr uint32_t kFirstSlab = 8;
  static constexpr uint32_t kLargestSlab = 512;

  Slab* slabs = nullptr;
  ElementBlock* released = nullptr;  // linked through element.data

  ElementBlock* Take() {
    if (released != nullptr) {
      ElementBlock* block = released;
      released = static_cast<ElementBlock*>(block->element.data);
      return block;
    }
    if (slabs == nullptr || slabs->used == slabs->size) {
      uint32_t size = slabs == nullptr ? kFirstSlab
                      : slabs->size < kLargestSlab ? slabs->size * 2
                                                   : kLargestSlab;
      auto* slab = static_cast<Slab*>(
          MemAllocSlab(sizeof(Slab) + size_t{size} * sizeof(ElementBlock)));
      if (slab == nullptr) return nullptr;
      slab->next = slabs;
      slab->size = size;
      slab->used = 0;
      slabs = slab;
    }
    return &slabs->blocks()[slabs->used++];
  }

  void Give(ElementBlock* block) {
    block->element.data = released;
    released = block;
  }

  ~ElementArena() {
    while (slabs != nullptr) {
      Slab* next = slabs->next;
      MemFree(slabs);
      slabs = next;
    }
  }
};
static_assert(sizeof(ElementArena::Slab) % alignof(ElementBlock) == 0);

ElemObj* iNewElemObj() {
  // Allocated and zeroed in two steps: glibc's calloc passes its per-thread
  // cache of small blocks by, and every add makes an element.
  auto* block = static_cast<ElementBlock*>(MemAlloc(sizeof(ElementBlock)));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(ElementBlock));
  return &block->element;
}

ElemObj* iNewElementIn(ImpCollection* collection) {
  if (!os::MemMayAlloc()) return nullptr;
  if (collection->arena == nullptr) {
    void* memory = os::MemAllocSlab(sizeof(ElementArena));
    if (memory == nullptr) return nullptr;
    collection->arena = new (memory) ElementArena;
  }
  ElementBlock* block = collection->arena->Take();
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(ElementBlock));
  block->element.inArena = 1;
  return &block->element;
}

void iReleaseElementIn(ImpCollection* collection, ElemObj* element) {
  if (element == nullptr) return;
  if (element->inArena == 1 && collection->arena != nullptr) {
    collection->arena->Give(reinterpret_cast<ElementBlock*>(element));
  } else {
    MemFree(element);
  }
}

void iDeleteElementIn(ImpCollection* collection, ElemObj* element) {
  if (element == nullptr) return;
  iFreeSefTAElemObj(element);
  iReleaseElementIn(collection, element);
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
  // A record of an arena goes back with its arena.
  if (element->inArena == 1) return;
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
    iDeleteElementIn(collection, static_cast<ElemObj*>(element));
  }
  if (collection->arena != nullptr) {
    collection->arena->~ElementArena();
    MemFree(collection->arena);
    collection->arena = nullptr;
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

bool iForgetNameKey(ImpCollection* collection, const char* name,
                    uint32_t slot) {
  return name != nullptr &&
         iForgetNameKey(collection, name, std::strlen(name), slot);
}

bool iForgetNameKey(ImpCollection* collection, const char* name,
                    size_t length, uint32_t slot, uint32_t where) {
  // The cache only reads the key; it releases its own copy.
  return collection->nameCache != nullptr && name != nullptr &&
         collection->nameCache->DeleteIfAt(name, length, slot,
                                           DeleteKeyString, where);
}

bool iForgetIdKey(ImpCollection* collection, int64_t id, uint32_t slot) {
  return collection->idCache != nullptr &&
         collection->idCache->DeleteIfAt(id, slot);
}

}  // namespace sefta::collection
