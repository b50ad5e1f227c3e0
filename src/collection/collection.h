// ImpCollection and ElemObj: the in-memory collection behind an ImpHandle.
//
// A collection keeps its objects in elements, one per slot of a PtrVector,
// and two lookup caches that map a name or an id to a slot. An element holds
// either the handles of objects that share a name (kElemObjects; objects[0]
// is the one lookups compare) or an appended serialized buffer (kElemBuffer).
//
// Limits: an element holds at most kMaxElementHandles (65 532) handles; its
// handle array grows by 4 places at a time. The first 4 places are part of
// the element's own block (iNewElemObj), so an element of up to four
// objects takes one allocation; from the fifth handle on the array is a
// block of its own.
#ifndef SEFTA_COLLECTION_COLLECTION_H_
#define SEFTA_COLLECTION_COLLECTION_H_

#include <cstddef>
#include <cstdint>

#include "collection/ptr_vector.h"
#include "collection/caches.h"
#include "sefta/sefta.h"

namespace sefta::collection {

constexpr uint8_t kElemBuffer = 1;
constexpr uint8_t kElemObjects = 2;
constexpr uint16_t kElementGrowth = 4;
constexpr uint16_t kMaxElementHandles = 65532;
constexpr uint32_t kElementsStep = 32;
constexpr uint32_t kIdCacheSlots = 1000000;
constexpr uint32_t kNoSlot = 0xFFFFFFFF;

struct ElemObj {
  union {
    void* data;      // kElemBuffer: the appended buffer (C heap), owned
    void** objects;  // kElemObjects: the handle array, owned
  };
  union {
    uint32_t size;  // kElemBuffer: its byte count
    struct {
      uint16_t capacity;  // kElemObjects: handle places
      uint16_t count;     // kElemObjects: handles held
    };
  };
  uint8_t kind;
  // 1 when the record belongs to its collection's element arena
  // (iNewElementIn) rather than to the C heap.
  uint8_t inArena;
};

struct ElementArena;
}  // namespace sefta::collection

struct ImpCollection {
  // Owned; property names lower-cased.
  sefta::collection::StringTreeCache* nameCache;
  sefta::collection::Int64HashCache* idCache;  // owned; resources only
  // Of ElemObj*, empty value null, step 32.
  sefta::collection::PtrVector elements;
  uint8_t optimizer;  // 1 while the caches are complete
  uint8_t mixed;      // 1 when lookups must scan
  MergeCallback mergeCallback;
  // The element records of the collection's own adds; null until the first.
  sefta::collection::ElementArena* arena;
};

struct ImpIterator {
  uint32_t index;  // handle read last in the current element, or kNoSlot
  uint32_t slot;   // the current element's slot, kNoSlot once over
};

namespace sefta::collection {

// SeftaImpCreateImpHandle: makes sure the repository project is open
// (iSeftaInit), then creates an empty collection (optimizer 1, mixed 0, both
// caches, 32 empty slots). Null, after "SeftaImpCreateImpHandle iSeftaInit
// Failed", when the project does not open; null when memory is short,
// leaking nothing. Every collection of the library is made here.
ImpCollection* iSeftaNewImp();

// A new, zeroed element record (MemAlloc) with its first kElementGrowth
// handle places behind it; null when memory is short. The elements a read
// or an append makes come from here, those of a collection's own adds from
// its arena (iNewElementIn); iInitElemObj and iAppendSefTAElemObj use
// the places of either. Release a record of this one with MemFree (or
// iDeleteElemObj) and its handle array with iReleaseElemArray, never
// with MemFree.
ElemObj* iNewElemObj();

// An element record as iNewElemObj makes it, from the collection's
// arena: records of a few hundred elements each, one block of the C heap,
// and a record has no heap block of its own (no header, no bin). Each
// record asks the allocation test hook as one MemAlloc would, and fails
// where that MemAlloc would fail. Release it with iDeleteElementIn or, when
// it never held anything, iReleaseElementIn; the arena goes with the
// collection. A record of the arena must not move to another collection.
ElemObj* iNewElementIn(ImpCollection* collection);
// iDeleteElemObj for an element of `collection`, from the arena or
// the C heap.
void iDeleteElementIn(ImpCollection* collection, ElemObj* element);
// Gives back the record alone (its handles and array are not looked at).
void iReleaseElementIn(ImpCollection* collection, ElemObj* element);

// Makes the element a kElemObjects element holding one handle, in the
// first of the 4 places of its own block. Always true (the places need no
// allocation); the result is kept for the callers that check it.
bool iInitElemObj(ElemObj* element, void* object);

// Appends a handle. false when the array cannot grow or the element holds
// kMaxElementHandles already ("iAppendSefTAElemObj failed realloc"): the
// element is unchanged and does not hold the object. An element without a
// handle array (released, or emptied by an append) starts over with the
// places of its own block.
bool iAppendSefTAElemObj(ElemObj* element, void* object);

// Frees the element's handle array unless it is the places of the
// element's own block; objects becomes null, capacity and count stay. The
// handles are not looked at.
void iReleaseElemArray(ElemObj* element);

// Unloads one object that no element holds any more. A repository failure
// is logged as "<who> OBR Error <text>" and the object is still released.
void iReleaseObject(void* handle, const char* who);

// Releases what the element holds (objects are unloaded; a buffer is
// freed, whatever its size); the record itself stays. Repository failures
// while unloading are caught: every other handle is still released.
void iFreeSefTAElemObj(ElemObj* element);

// iFreeSefTAElemObj, then the record.
void iDeleteElemObj(ElemObj* element);

// SeftaImpDeleteImpHandle: releases everything the collection owns, and
// the record. 0, or 1 with "SeftaImpDeleteImpHandle Invalid Parameter" for
// a null collection.
SeftaStatus iSeftaDeleteImp(ImpCollection* collection);

// Take the cache entry of `name` (of `id`) out when it leads to `slot`; an
// entry of the same key that leads to another element stays. True when an
// entry was taken out. A null name, or a cache that does not exist, gives
// false.
bool iForgetNameKey(ImpCollection* collection, const char* name,
                    uint32_t slot);
// The same for a name of `length` bytes; `where` is what the name cache's
// Lookup of it gave, if anything (StringTreeCache::DeleteIfAt).
bool iForgetNameKey(ImpCollection* collection, const char* name,
                    size_t length, uint32_t slot,
                    uint32_t where = StringTreeCache::kNowhere);
bool iForgetIdKey(ImpCollection* collection, int64_t id, uint32_t slot);

// True when lookups may use the caches.
inline bool CachesInUse(const ImpCollection* collection) {
  return collection->optimizer == 1 && collection->mixed == 0;
}

// The element in `slot`, or null.
inline ElemObj* ElementAt(const ImpCollection* collection, uint32_t slot) {
  return static_cast<ElemObj*>(collection->elements.GetAt(slot));
}

}  // namespace sefta::collection

#endif  // SEFTA_COLLECTION_COLLECTION_H_
