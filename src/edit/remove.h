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

// Finds the element by the key's Id (`flags` has 0x20) or lower-cased Name
// (0x10 or 0x40) and removes it when its first property has the key's Id
// and, with a name bit in `flags`, the key's name in any letter case (a
// missing name matches nothing). 0 removed; 8 removed, but the key was not
// in the cache that the lookup uses; 2 nothing found or no match (nothing
// changes); 6 a repository failure.
SeftaStatus iRemoveProp(ImpCollection* collection, collection::Property* key,
                        uint32_t flags);

// Finds the group by the key's Id (0x20) or Name (0x10, 0x40) and removes it
// when one of its resources matches: with a name bit, name and workstation
// in any letter case; otherwise workstation and Id. Every matching resource
// is deleted, the others unloaded. 0 removed; 8 nothing found or matched;
// 2 no lookup possible; 6 a repository failure. A repository failure
// reading the key reaches the caller as COBRError.
SeftaStatus iRemoveResource(ImpCollection* collection,
                            collection::Resource* key, uint32_t flags);

}  // namespace sefta::edit

#endif  // SEFTA_EDIT_REMOVE_H_
