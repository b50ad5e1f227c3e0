// Objects loaded as the store holds them: one object whose items no longer
// match the store's checksum, for the tools that read what they can of
// damaged records, and every object of a class in one walk of the store,
// for a search that reads them all.
#ifndef SEFTA_REPOSITORY_OBR_AS_STORED_H_
#define SEFTA_REPOSITORY_OBR_AS_STORED_H_

#include <cstdint>
#include <functional>
#include <string>

#include "repository/obr.h"

// OBR_LoadObject for reading, except that an object whose items decode but
// do not match the checksum the store keeps with them is loaded all the
// same: *damage then says why (the text OBR_LoadObject would fail with),
// and is empty for an object that matches. Items that do not decode still
// fail with OBR_ERR_FORMAT. Nothing is written to the store.
ObrStatus OBR_LoadObjectAsStored(void* project, void* repository,
                                 const char* name, void* handle,
                                 std::string* damage, uint32_t* detail);

// Receives one object of OBR_WalkObjects: its name; `loaded` true when its
// items decoded and the walk's handle holds it; `fault` why its items do
// not match the store's checksum (empty when they match) or, not loaded,
// why they do not decode. Returns false to stop the walk.
using OBR_StoredVisitor = std::function<bool(
    const std::string& name, bool loaded, const std::string& fault)>;

// Visits every object of `classPath` in the persistent repository, in name
// order, in one walk of the store, each loaded into `handle` (an
// initialised object handle) for its visit: its items are read with
// OBR_GetProperty and OBR_GetPropertyView, and released after the visit.
// The repository's store is held for the whole walk, so `visit` must not
// call into this repository (objects of the transient repository may be
// made and released). OBR_ERR_PARAM for a null argument or a project or
// repository that is not open; OBR_ERR_STATE for the transient
// repository; OBR_ERR_NOT_FOUND for a class of another library; the
// store's status when its walk fails. The handle is empty afterwards.
ObrStatus OBR_WalkObjects(void* project, void* repository,
                          const char* classPath, void* handle,
                          const OBR_StoredVisitor& visit, uint32_t* detail);

#endif  // SEFTA_REPOSITORY_OBR_AS_STORED_H_
