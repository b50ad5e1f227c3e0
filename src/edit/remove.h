// Removing the element of a property or of a resource group.
//
// Removal works on whole elements: the element that holds the matching
// object leaves its slot (no other element moves, so the slots in the caches
// stay valid and the next add may reuse the freed one), its keys leave the
// caches, the matching objects are deleted in the repository, and the
// element's other objects are unloaded. Nothing of the element stays
// reachable, and nothing of it is leaked.
#ifndef SEFTA_EDIT_REMOVE_H_
#define SEFTA_EDIT_REMOVE_H_

#include <cstdint>

#include "collection/collection.h"
#include "collection/objects.h"

namespace sefta::edit {

// The caller's values are the key of a removal as they are: the exports
// pack them into no key object, which would hold the same values and never
// enter the collection.

// Finds the element by `id` (`flags` has 0x20) or by `name` in any letter
// case (0x10 or 0x40) and removes it when its first property has that Id
// and, with a name bit in `flags`, that name in any letter case (a missing
// name matches nothing). 0 removed; 8 removed, but the key was not in the
// cache that the lookup uses; 2 nothing found or no match (nothing
// changes), or no memory for the copy of a name of 256 bytes or more; 6 a
// repository failure.
SeftaStatus iRemoveProp(ImpCollection* collection, int64_t id,
                        const char* name, uint32_t flags);

// Finds the group by `id` (0x20) or `name` (0x10, 0x40) and removes it when
// one of its resources matches: with a name bit, name and workstation in
// any letter case; otherwise workstation and Id. Every matching resource is
// deleted, the others unloaded. 0 removed; 8 nothing found or matched; 2 no
// lookup possible; 6 a repository failure. The texts are copied first (on
// the heap from 256 bytes on: a COBRError when memory is short).
SeftaStatus iRemoveResource(ImpCollection* collection, int64_t id,
                            const char* name, const char* workstation,
                            uint32_t flags);

}  // namespace sefta::edit

#endif  // SEFTA_EDIT_REMOVE_H_
