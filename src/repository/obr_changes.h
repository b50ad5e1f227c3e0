// OBR_ChangeVersion, OBR_ChangesSince and OBR_CommitMark: the change
// versions of a persistent repository's store (StorageBackend), for the
// library's change notification.
//
// Each is one quick call of the backend under the repository's backend
// mutex, never a wait: a caller that waits for a change asks again after
// a pause, without holding any lock, so that the other calls on the
// repository go on meanwhile. They read the store as it is committed; an
// open batch of the calling thread is not part of it.
#ifndef SEFTA_REPOSITORY_OBR_CHANGES_H_
#define SEFTA_REPOSITORY_OBR_CHANGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "repository/obr.h"
#include "repository/storage_backend.h"

// The version of the last change of the object (classPath, name), 0 when
// it has none, and in *deleted (when not null) whether it was a delete;
// with both null, the store's version. The failures of every
// function here: OBR_ERR_PARAM for a null output, a project that is not
// open or a repository that is not open in it; OBR_ERR_STATE for the
// transient repository and for a store that keeps no versions; the
// backend's status otherwise, with its cause in OBR_GetLastErrorText.
// `detail` may be null.
ObrStatus OBR_ChangeVersion(void* project, void* repository,
                            const char* classPath, const char* name,
                            int64_t* version, bool* deleted,
                            uint32_t* detail);

// Replaces *changes with the entries of the objects changed after `since`,
// in version order.
ObrStatus OBR_ChangesSince(void* project, void* repository, int64_t since,
                           std::vector<sefta::repo::ObjectChange>* changes,
                           uint32_t* detail);

// The backend's commit mark (StorageBackend::CommitMark).
ObrStatus OBR_CommitMark(void* project, void* repository, uint64_t* mark,
                         uint32_t* detail);

#endif  // SEFTA_REPOSITORY_OBR_CHANGES_H_
