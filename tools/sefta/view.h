// How `sefta show` presents a collection: two tables (properties, resources)
// or one JSON object, with appended buffers expanded in place.
#ifndef SEFTA_TOOLS_SEFTA_VIEW_H_
#define SEFTA_TOOLS_SEFTA_VIEW_H_

#include <ostream>

#include "model.h"

namespace sefta_tool {

// Groups are numbered by element; a group inside an appended buffer is
// written "a.b": element b of the buffer held by element a.
void PrintCollection(std::ostream& out, const CollectionModel& model,
                     const std::string& indent = "  ");

// {"properties": [...], "resources": [...]}; each object carries "group"
// (its element) and "buffer" (the elements of the appended buffers that
// lead to it, outermost first; empty at the top level).
Json CollectionToShowJson(const CollectionModel& model);

// True for a JSON object of the `show --json` form (properties and
// resources, no elements).
bool IsShowJson(const Json& json);
// The export form ({"mixed": ..., "elements": [...]}) of a `show --json`
// object: the elements rebuilt from the groups and buffer paths, in their
// numbers' order. That form has no mixed flag and no empty elements, so a
// collection is mixed exactly when it holds an appended buffer. ToolError
// naming `where` and the fault.
Json ShowJsonToCollectionJson(const Json& json, const std::string& where);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_VIEW_H_
