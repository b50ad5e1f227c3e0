/*
 * Lists the names of one class's stored objects by walking the store and keeping the name of each
 * object visited. The class is looked up in the project first, then the walk runs under the
 * backend mutex and the finished list is moved to the caller.
 */
#include "repository/obr_list.h"

#include <mutex>

#include "repository/repository_core.h"
#include "base/test_hooks.h"

using sefta::repo::Fail;
using sefta::repo::Repository;

ObrStatus OBR_ListObjects(void* project, void* repository,
                          const char* classPath,
                          std::vector<std::string>* names, uint32_t* detail) {
  if (detail != nullptr) *detail = 0;
  if (sefta::base::testhooks::ShouldFail(sefta::base::testhooks::Site::kObr,
                                         "OBR_ListObjects")) {
    return Fail(OBR_ERR_INJECTED,
                "OBR_ListObjects: failure injected by a test hook");
  }
  if (classPath == nullptr || names == nullptr) {
    return Fail(OBR_ERR_PARAM, "OBR_ListObjects: no class path or no list");
  }
  sefta::repo::Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return Fail(OBR_ERR_PARAM, "not an open project");
  return sefta::repo::Guarded([&] {
    Repository* repo = nullptr;
    ObrStatus status = sefta::repo::ResolveRepository(p, repository, &repo);
    if (status != OBR_OK) return status;
    if (repo->transient) {
      return Fail(OBR_ERR_STATE,
                  "the transient repository does not enumerate its objects");
    }
    const sefta::repo::ClassDef* cls = sefta::repo::FindClass(p, classPath);
    // FindClass searches the project's libraries, so it can find a class of another library than
    // the one this repository was opened for; that counts as not found.
    if (cls == nullptr || cls->library != repo->library) {
      return Fail(OBR_ERR_NOT_FOUND, std::string("class ") + classPath +
                                         " is not in the repository's library");
    }
    std::vector<std::string> found;
    std::string error;
    {
      std::lock_guard<std::mutex> lock(repo->backendMutex);
      // The walk goes through the store view rather than straight to the backend, so it takes the
      // calling thread's open batch into account.
      status = sefta::repo::StoreForEach(
          repo, cls->path,
          [&](const sefta::repo::StoredObject& object) {
            found.push_back(object.name);
            return true;
          },
          &error);
    }
    if (status != OBR_OK) return Fail(status, "store walk: " + error);
    *names = std::move(found);
    return OBR_OK;
  });
}
