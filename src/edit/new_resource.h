// Building a new resource from a caller's values and adding it: the work of
// SeftaAddRes, SeftaAddResEx and SeftaAddResEx1.
#ifndef SEFTA_EDIT_NEW_RESOURCE_H_
#define SEFTA_EDIT_NEW_RESOURCE_H_

#include <cstdint>

#include "collection/collection.h"

namespace sefta::edit {

// Creates a resource object in seftaProject with the items Id, Level,
// Workstation, Name and szFolder (the texts may be null, except the name)
// and hands it to iAddResource under `flags`. A resource that is not stored
// is released before the function returns. 1 null handle or name; 6 a
// repository failure; otherwise iAddResource's status.
SeftaStatus iSeftaAddRes(ImpHandle handle, int64_t id, const char* name,
                         const char* workstation, const char* folder,
                         uint32_t level, uint32_t flags);

// iSeftaAddRes with messages of its own name; `reserved` is not read.
SeftaStatus iSeftaAddResEx1(ImpHandle handle, int64_t id, const char* name,
                            const char* workstation, const char* folder,
                            uint32_t level, uint32_t reserved, uint32_t flags);

}  // namespace sefta::edit

#endif  // SEFTA_EDIT_NEW_RESOURCE_H_
