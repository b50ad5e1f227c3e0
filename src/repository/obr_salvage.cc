/*
 * Loads an object for reading even when its items do not match their stored checksum. It checks
 * the arguments, resolves the project, handle and repository, and leaves the load itself to
 * LoadObject.
 */
#include "repository/obr_salvage.h"

#include "base/test_hooks.h"
#include "repository/repository_core.h"

using sefta::repo::Fail;

ObrStatus OBR_LoadObjectAsStored(void* project, void* repository,
                                 const char* name, void* handle,
                                 std::string* damage, uint32_t* detail) {
  if (detail != nullptr) *detail = 0;
  if (sefta::base::testhooks::ShouldFail(sefta::base::testhooks::Site::kObr,
                                         "OBR_LoadObjectAsStored")) {
    return Fail(OBR_ERR_INJECTED,
                "OBR_LoadObjectAsStored: failure injected by a test hook");
  }
  if (damage == nullptr || name == nullptr) {
    return Fail(OBR_ERR_PARAM, "OBR_LoadObjectAsStored: no name or no damage");
  }
  sefta::repo::Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return Fail(OBR_ERR_PARAM, "not an open project");
  sefta::repo::ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) {
    return Fail(OBR_ERR_PARAM, "OBR_LoadObjectAsStored: not an object handle");
  }
  return sefta::repo::Guarded([&] {
    sefta::repo::Repository* repo = nullptr;
    ObrStatus status = sefta::repo::ResolveRepository(p, repository, &repo);
    if (status != OBR_OK) return status;
    // A non-null damage is what makes LoadObject accept a checksum mismatch and describe it there;
    // with null the same object would fail with OBR_ERR_FORMAT. The null test above therefore
    // keeps this call from turning into an ordinary load.
    return sefta::repo::LoadObject(p, repo, name, OBR_LOAD_FOR_READ, h,
                                   damage);
  });
}
