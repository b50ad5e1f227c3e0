// Walking the objects of a collection one per call, and counting them.
//
// A walk visits the elements in ascending slot order and, within an
// element, its handles from objects[0] on. It never asks an object's class:
// a property walk reads property items and passes over every object on
// which that fails with a repository error (resources lack "Flags"), and a
// resource walk the other way round. An appended buffer cannot be walked:
// a step that stands on one gives 3, and so does every later step.
#ifndef SEFTA_QUERY_ITERATE_H_
#define SEFTA_QUERY_ITERATE_H_

#include <cstdint>

#include "collection/collection.h"
#include "sefta/variant.h"

namespace sefta::query {

// The step functions: move `record` to the next deliverable object and store
// its items through the non-null outputs. 0 delivered; 3 standing on an
// appended buffer; 8 nothing more (the record is then finished, slot
// kNoSlot). Hidden properties are delivered only when flags & 0xF0 is 0x40.
SeftaStatus iFindNextProp(ImpCollection* collection, ImpIterator* record,
                          char** name, int64_t* id, VARIANT* value,
                          uint32_t flags);
SeftaStatus iFindNextPropEx(ImpCollection* collection, ImpIterator* record,
                            char** name, int64_t* id, VARIANT* value,
                            uint32_t flags, int32_t* outFlags);
// `category` (SEFTA_CATEGORY_CHARS wide characters, zero-filled) receives
// the Category, cut to 249 characters; the empty text when there is none.
SeftaStatus iFindNextPropEx1(ImpCollection* collection, ImpIterator* record,
                             char** name, int64_t* id, VARIANT* value,
                             uint32_t flags, int32_t* outFlags,
                             wchar_t* category);
SeftaStatus iFindNextObj(ImpCollection* collection, ImpIterator* record,
                         char** workstation, char** name, int64_t* id,
                         int32_t* level);

// The handle count: the sum of the handles over the objects elements (an
// appended buffer adds nothing). Both give 0.
SeftaStatus iSefGetNumOfProp(ImpCollection* collection, uint32_t* count);
SeftaStatus iSefGetNumOfRes(ImpCollection* collection, uint32_t* count);

}  // namespace sefta::query

#endif  // SEFTA_QUERY_ITERATE_H_
