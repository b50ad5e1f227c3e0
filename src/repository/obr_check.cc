/*
 * Runs the storage backend's own check of a persistent repository and hands the caller the list of
 * faults. The project and the repository are resolved first, then the check runs under the backend
 * mutex, and its list reaches the caller once the check has succeeded.
 */
#include "repository/obr_check.h"

#include <mutex>
#include <utility>

#include "base/test_hooks.h"
#include "repository/repository_core.h"

using sefta::repo::Fail;
using sefta::repo::Repository;

ObrStatus OBR_CheckStore(void* project, void* repository,
                         std::vector<std::string>* faults, uint32_t* detail) {
  if (detail != nullptr) *detail = 0;
  if (sefta::base::testhooks::ShouldFail(sefta::base::testhooks::Site::kObr,
                                         "OBR_CheckStore")) {
    return Fail(OBR_ERR_INJECTED,
                "OBR_CheckStore: failure injected by a test hook");
  }
  if (faults == nullptr) {
    return Fail(OBR_ERR_PARAM, "OBR_CheckStore: no list for the faults");
  }
  sefta::repo::Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return Fail(OBR_ERR_PARAM, "not an open project");
  return sefta::repo::Guarded([&] {
    Repository* repo = nullptr;
    ObrStatus status = sefta::repo::ResolveRepository(p, repository, &repo);
    if (status != OBR_OK) return status;
    if (repo->transient) {
      return Fail(OBR_ERR_STATE,
                  "the transient repository has no store to check");
    }
    // Collected here and moved out only on OBR_OK, so that a check that breaks off halfway leaves
    // the caller's list as it was.
    std::vector<std::string> found;
    std::string error;
    {
      std::lock_guard<std::mutex> lock(repo->backendMutex);
      status = repo->backend->Check(&found, &error);
    }
    if (status != OBR_OK) return Fail(status, "store check: " + error);
    *faults = std::move(found);
    return OBR_OK;
  });
}
