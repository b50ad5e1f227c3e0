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
