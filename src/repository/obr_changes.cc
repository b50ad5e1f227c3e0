/*
 * Answers questions about the change versions in a persistent repository's store by passing them
 * on to its backend. Each entry point checks its own output pointers, then gives OnBackend a
 * lambda holding the one backend call. OnBackend finds the open project, resolves the repository,
 * refuses the transient one and runs the lambda under the backend mutex. A failure comes back as a
 * status, with its text kept as the thread's last error.
 */
#include "repository/obr_changes.h"

#include <mutex>
#include <utility>

#include "base/test_hooks.h"
#include "repository/repository_core.h"

using sefta::repo::Fail;
using sefta::repo::Repository;

namespace {

// Runs `call` (an ObrStatus(StorageBackend&, std::string*)) on the
// persistent repository's backend under its mutex; `function` names the
// call in the failure texts.
template <typename Call>
ObrStatus OnBackend(const char* function, void* project, void* repository,
                    uint32_t* detail, Call&& call) {
  if (detail != nullptr) *detail = 0;
  if (sefta::base::testhooks::ShouldFail(sefta::base::testhooks::Site::kObr,
                                         function)) {
    return Fail(OBR_ERR_INJECTED,
                std::string(function) + ": failure injected by a test hook");
  }
  sefta::repo::Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return Fail(OBR_ERR_PARAM, "not an open project");
  // Guarded covers the lookup and the backend call, so an allocation that fails in either comes
  // back as OBR_ERR_MEMORY instead of an exception.
  return sefta::repo::Guarded([&] {
    Repository* repo = nullptr;
    ObrStatus status = sefta::repo::ResolveRepository(p, repository, &repo);
    if (status != OBR_OK) return status;
    // The transient repository is set up without a backend, so this test has to come before
    // *repo->backend.
    if (repo->transient) {
      return Fail(OBR_ERR_STATE,
                  "the transient repository keeps no change versions");
    }
    // Declared outside the locked block, so that the failure text is put together after the mutex
    // is released.
    std::string error;
    {
      std::lock_guard<std::mutex> lock(repo->backendMutex);
      status = call(*repo->backend, &error);
    }
    if (status != OBR_OK) {
      return Fail(status, std::string(function) + ": " + error);
    }
    return OBR_OK;
  });
}

}  // namespace

ObrStatus OBR_ChangeVersion(void* project, void* repository,
                            const char* classPath, const char* name,
                            int64_t* version, bool* deleted,
                            uint32_t* detail) {
  // The two null tests differ when just one of the pair is null, which is refused. Both null
  // passes and asks for the version of the whole store.
  if (version == nullptr || (classPath == nullptr) != (name == nullptr)) {
    return Fail(OBR_ERR_PARAM,
                "OBR_ChangeVersion: no output, or a class without a name");
  }
  return OnBackend(
      "OBR_ChangeVersion", project, repository, detail,
      [&](sefta::repo::StorageBackend& backend, std::string* error) {
        return backend.ChangeVersion(classPath != nullptr ? classPath : "",
                                     name != nullptr ? name : "", version,
                                     deleted, error);
      });
}

ObrStatus OBR_ChangesSince(void* project, void* repository, int64_t since,
                           std::vector<sefta::repo::ObjectChange>* changes,
                           uint32_t* detail) {
  if (changes == nullptr) {
    return Fail(OBR_ERR_PARAM, "OBR_ChangesSince: no list for the changes");
  }
  return OnBackend(
      "OBR_ChangesSince", project, repository, detail,
      [&](sefta::repo::StorageBackend& backend, std::string* error) {
        return backend.ChangesSince(since, changes, error);
      });
}

ObrStatus OBR_CommitMark(void* project, void* repository, uint64_t* mark,
                         uint32_t* detail) {
  if (mark == nullptr) {
    return Fail(OBR_ERR_PARAM, "OBR_CommitMark: no output");
  }
  return OnBackend(
      "OBR_CommitMark", project, repository, detail,
      [&](sefta::repo::StorageBackend& backend, std::string* error) {
        return backend.CommitMark(mark, error);
      });
}
