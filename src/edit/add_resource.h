// Adding a resource with the exclusive, override, append, separate and
// merge rules.
#ifndef SEFTA_EDIT_ADD_RESOURCE_H_
#define SEFTA_EDIT_ADD_RESOURCE_H_

#include <cstdint>

#include "collection/collection.h"
#include "collection/objects.h"

namespace sefta::edit {

// Adds the resource that the wrapper holds. The object is detached from the
// wrapper exactly when the collection took it; on every other path
// (including status 0 of a level override or a merge without callback) the
// wrapper still holds it.
SeftaStatus iAddResource(ImpCollection* collection,
                         collection::Resource* resource, uint32_t flags);


// iAddResource for a resource the caller has just made and whose Name and
// Id it has just set to `name` and `id` (the exports): they are not read
// back, and the object is known to be a resource.
SeftaStatus iAddNewResource(ImpCollection* collection, collection::Resource* resource,
                            const char* name, int64_t id, uint32_t flags);

}  // namespace sefta::edit

#endif  // SEFTA_EDIT_ADD_RESOURCE_H_
