// OBR_CheckStore: the storage backend's own check of a persistent
// repository, for the library's check of a database.
#ifndef SEFTA_REPOSITORY_OBR_CHECK_H_
#define SEFTA_REPOSITORY_OBR_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "repository/obr.h"

// Replaces *faults with what the backend of the persistent repository finds
// wrong with its store (StorageBackend::Check), one line each; empty for a
// sound store. Nothing is changed, read-only repositories included. OBR_OK
// when the check ran, whatever it found; OBR_ERR_PARAM for a null argument,
// a project that is not open or a repository that is not open in it;
// OBR_ERR_STATE for the transient repository, which has no store; the
// backend's status when the check could not run (*faults is then
// unchanged), with its cause in OBR_GetLastErrorText. `detail` may be null.
ObrStatus OBR_CheckStore(void* project, void* repository,
                         std::vector<std::string>* faults, uint32_t* detail);

#endif  // SEFTA_REPOSITORY_OBR_CHECK_H_
