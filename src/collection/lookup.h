// iFindObjectIdx: the element whose primary object has a name or an id.
//
// Answers from the caches while they are complete (a cache answer is final;
// a cache that does not exist gives none), otherwise scans the objects
// elements comparing objects[0] only. Appended buffers are never searched.
#ifndef SEFTA_COLLECTION_LOOKUP_H_
#define SEFTA_COLLECTION_LOOKUP_H_

#include <cstdint>

#include "collection/collection.h"

namespace sefta::collection {

constexpr uint32_t kSearchByName = 0x10;
constexpr uint32_t kSearchById = 0x20;  // wins over the name bits
constexpr uint32_t kSearchByNameAlt = 0x40;
constexpr uint32_t kNameBits = kSearchByName | kSearchByNameAlt;

// The whole lookup, out of line: the caches when they answer, else the
// scan (which logs "iFindObjectIdx error mixed data " for a mixed
// collection first).
SeftaStatus iFindObjectIdxFull(ImpCollection* collection, int64_t id,
                               const char* name, uint32_t* slot,
                               uint32_t mask);

// 0 found (*slot set); 8 not found; 2 no usable mask, or no copy of the name
// (a null name searched by name is "not found": 8); 6 a repository error in
// the scan and no later element matched. A lookup by id while the caches
// answer is in line: every find, add and removal of a resource makes one.
inline SeftaStatus iFindObjectIdx(ImpCollection* collection, int64_t id,
                                  const char* name, uint32_t* slot,
                                  uint32_t mask) {
  if ((mask & kSearchById) != 0 && CachesInUse(collection) &&
      collection->idCache != nullptr) {
    *slot = 0;
    return collection->idCache->Lookup(id, slot) ? SEFTA_OK : SEFTA_NOT_FOUND;
  }
  return iFindObjectIdxFull(collection, id, name, slot, mask);
}

// How a lookup of an element by id went (iFindElementById).
enum class IdAnswer { kFound, kNotFound, kNoAnswer };

// The slot's element when an id cache entry's element is not it: out of
// line, so that the processor takes the entry's element for granted (see
// iFindElementById).
IdAnswer iStaleIdEntry(const ImpCollection* collection, uint32_t slot,
                       ElemObj** element);

// A copy of `p` that the compiler cannot prove equal to anything: code
// that uses it does not wait for a comparison that would tell it so.
template <typename T>
inline T* Unproven(T* p) {
  asm("" : "+r"(p));
  return p;
}

// The element of the group with `id` while the caches answer: kFound with
// *slot and *element (the element the slot holds: null, or any kind, as
// ElementAt gives it), kNotFound as iFindObjectIdx answers a missing id, or
// kNoAnswer when the caches do not answer (iFindObjectIdx scans then).
//
// The id cache's entry keeps the element it was made for. When the slot
// array still holds that element, the element is read where the entry
// points: the processor reads it while it checks the slot array, so in a
// large collection the wait for the element overlaps the wait for the
// slot, where reading the element from the slot would wait for one, then
// the other. An entry whose element is not the slot's gives the slot's.
inline IdAnswer iFindElementById(const ImpCollection* collection, int64_t id,
                                 uint32_t* slot, ElemObj** element) {
  if (!CachesInUse(collection) || collection->idCache == nullptr) {
    return IdAnswer::kNoAnswer;
  }
  const void* kept = nullptr;
  if (!collection->idCache->Lookup(id, slot, &kept)) {
    return IdAnswer::kNotFound;
  }
  auto* reached = Unproven(static_cast<ElemObj*>(const_cast<void*>(kept)));
  if (collection->elements.GetAt(*slot) != kept) [[unlikely]] {
    return iStaleIdEntry(collection, *slot, element);
  }
  *element = reached;
  return IdAnswer::kFound;
}

// iFindObjectIdx for a name whose length the caller knows (a NameKey):
// while the caches answer, the name cache is asked in line, and `where`
// (when not null) receives where its entry sits (StringTreeCache::Lookup).
inline SeftaStatus iFindObjectIdx(ImpCollection* collection, int64_t id,
                                  const char* name, size_t nameLength,
                                  uint32_t* slot, uint32_t mask,
                                  uint32_t* where = nullptr) {
  if ((mask & kSearchById) == 0 && (mask & kNameBits) != 0 &&
      CachesInUse(collection) && collection->nameCache != nullptr) {
    *slot = 0;
    return collection->nameCache->Lookup(name, nameLength, slot, where)
               ? SEFTA_OK
               : SEFTA_NOT_FOUND;
  }
  return iFindObjectIdx(collection, id, name, slot, mask);
}

}  // namespace sefta::collection

#endif  // SEFTA_COLLECTION_LOOKUP_H_
