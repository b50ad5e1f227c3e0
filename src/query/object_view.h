// The whole content of a collection, element by element: the worker of
// SeftaForEachObject.
//
// The walks of the iteration family deliver one kind of object at a time,
// cut categories to 249 characters, never show a resource's folder and hide
// how objects are grouped into elements. Tools that show, export or check a
// stored collection need all of that, so this reads every item of every
// member itself.
#ifndef SEFTA_QUERY_OBJECT_VIEW_H_
#define SEFTA_QUERY_OBJECT_VIEW_H_

#include "sefta/sefta.h"

namespace sefta::query {

// SeftaForEachObject: hands `visit` every member of every element and
// every appended buffer, in slot order, until it answers non-zero.
SeftaStatus iSefForEachObject(ImpHandle handle, SeftaObjectVisitor visit,
                              void* context);

}  // namespace sefta::query

#endif  // SEFTA_QUERY_OBJECT_VIEW_H_
