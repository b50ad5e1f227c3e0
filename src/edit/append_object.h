// Storing a new object as a new element of a collection.
#ifndef SEFTA_EDIT_APPEND_OBJECT_H_
#define SEFTA_EDIT_APPEND_OBJECT_H_

#include <cstdint>

#include "collection/collection.h"
#include "collection/objects.h"

namespace sefta::edit {

// Stores the object as a new element at a free slot and, while the caches
// are in use, enters it in them (name lower-cased for a property; id only
// for a non-property). 0 stored; 5 no free slot or no memory for the
// element; 6 repository failure asking the class. On any failure the
// collection is unchanged and the caller still holds the object.
SeftaStatus iAppendObject(ImpCollection* collection, void* object,
                          const char* name, int64_t id);

// Read the object's Id and Name and call iAppendObject; on 0 the handle has
// been detached from the wrapper into the collection. Repository failures
// reading the items reach the caller as COBRError.
SeftaStatus iAppendPropertyObj(ImpCollection* collection,
                               collection::Property* property);
SeftaStatus iAppendResourceObj(ImpCollection* collection,
                               collection::Resource* resource);

// What the store knows of the object's class: a property, a resource (an
// export has just made the object), or nothing yet (it asks, IsA).
enum class ObjectKind { kAsk, kProperty, kResource };

// The same, for an add that knows the object's Name and Id (it has read or
// set them for its lookup and not changed the object since: the values are
// the ones a read would give, so they are not read again).
SeftaStatus iAppendWrappedObj(ImpCollection* collection,
                              repo::COBRObject& wrapper, const char* name,
                              int64_t id, ObjectKind kind);

}  // namespace sefta::edit

#endif  // SEFTA_EDIT_APPEND_OBJECT_H_
