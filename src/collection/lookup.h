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

// 0 found (*slot set); 8 not found; 2 no usable mask, or no copy of the name
// (a null name searched by name is "not found": 8); 6 a repository error in
// the scan and no later element matched.
SeftaStatus iFindObjectIdx(ImpCollection* collection, int64_t id,
                           const char* name, uint32_t* slot, uint32_t mask);

}  // namespace sefta::collection

#endif  // SEFTA_COLLECTION_LOOKUP_H_
