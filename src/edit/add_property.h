// Adding a property under an add mode.
#ifndef SEFTA_EDIT_ADD_PROPERTY_H_
#define SEFTA_EDIT_ADD_PROPERTY_H_

#include <cstdint>

#include "collection/collection.h"
#include "collection/objects.h"

namespace sefta::edit {

// Looks for a property of the same name (always by name, any letter case)
// and applies the add mode (flags & 0xF): 2 refuse, 7 keep the old one, 1
// and 4 join its element, 3 replace what its element holds, any other add a
// new element beside it. Without a property of that name every mode adds a
// new element.
//
// 0 stored, joined, replaced or kept (mode 7); 4 refused (mode 2); 5 no free
// slot, no memory, or the element to join holds kMaxElementHandles already;
// 6 repository failure in the add, or a replacement that could not be
// completed (the old objects are gone then and the element stays in its
// slot, empty). The object is detached from the wrapper exactly when the
// collection took it; on every other status the wrapper still holds it.
// Repository failures reading the property's Name and Id reach the caller
// as COBRError.
SeftaStatus iAddProperties(ImpCollection* collection,
                           collection::Property* property, uint32_t flags);


// iAddProperties for a property the caller has just made and whose Name
// and Id it has just set to `name` and `id` (the exports): they are not
// read back, and the object is known to be a property.
SeftaStatus iAddNewProperty(ImpCollection* collection, collection::Property* property,
                            const char* name, int64_t id, uint32_t flags);

}  // namespace sefta::edit

#endif  // SEFTA_EDIT_ADD_PROPERTY_H_
