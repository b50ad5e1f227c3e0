// Lets a test put its own storage backend under the persistent repositories.
#ifndef SEFTA_REPOSITORY_BACKEND_OPENER_H_
#define SEFTA_REPOSITORY_BACKEND_OPENER_H_

#include <functional>
#include <memory>
#include <string>

#include "repository/storage_backend.h"

namespace sefta::repo {

using BackendOpener = std::function<ObrStatus(
    const std::string& connectInfo, uint32_t mode,
    std::unique_ptr<StorageBackend>* out, std::string* error)>;

// From now on OBR_OpenRepository opens its backends with `opener` instead of
// OpenBackend; an empty function restores OpenBackend. Repositories already
// open keep their backends.
void SetBackendOpenerForTesting(BackendOpener opener);

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_BACKEND_OPENER_H_
