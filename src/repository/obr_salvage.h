// OBR_LoadObjectAsStored: an object loaded as the store holds it, for the
// tools that read what they can of damaged records.
#ifndef SEFTA_REPOSITORY_OBR_SALVAGE_H_
#define SEFTA_REPOSITORY_OBR_SALVAGE_H_

#include <cstdint>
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

#endif  // SEFTA_REPOSITORY_OBR_SALVAGE_H_
