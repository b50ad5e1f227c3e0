/*
 * Reads stored objects through a caller's handle, either one by name or a whole class in a single
 * walk. Both entry points clear the detail, let the test hook fail the call, then check arguments,
 * project and handle. Only after that do they resolve the repository inside Guarded and hand the
 * work to the repository core. They keep no state of their own between calls.
 */
#include "repository/obr_as_stored.h"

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
  // A null name is refused here, although OBR_LoadObject takes it to mean the object the handle
  // designates.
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
    // The damage pointer is the only way the caller learns of a checksum mismatch, since such an
    // object still loads with status 0.
    return sefta::repo::LoadObject(p, repo, name, OBR_LOAD_FOR_READ, h,
                                   damage);
  });
}

ObrStatus OBR_WalkObjects(void* project, void* repository,
                          const char* classPath, void* handle,
                          const OBR_StoredVisitor& visit, uint32_t* detail) {
  if (detail != nullptr) *detail = 0;
  if (sefta::base::testhooks::ShouldFail(sefta::base::testhooks::Site::kObr,
                                         "OBR_WalkObjects")) {
    return Fail(OBR_ERR_INJECTED,
                "OBR_WalkObjects: failure injected by a test hook");
  }
  // An empty std::function has to be refused up front, because calling it during the walk would
  // throw.
  if (classPath == nullptr || !visit) {
    return Fail(OBR_ERR_PARAM, "OBR_WalkObjects: no class path or visitor");
  }
  sefta::repo::Project* p = sefta::repo::OpenProjectFromRegistry(project);
  if (p == nullptr) return Fail(OBR_ERR_PARAM, "not an open project");
  sefta::repo::ObjectHandle* h = sefta::repo::AsObjectHandle(handle);
  if (h == nullptr) {
    return Fail(OBR_ERR_PARAM, "OBR_WalkObjects: not an object handle");
  }
  return sefta::repo::Guarded([&] {
    sefta::repo::Repository* repo = nullptr;
    ObrStatus status = sefta::repo::ResolveRepository(p, repository, &repo);
    if (status != OBR_OK) return status;
    // The class is looked up after the repository, so a bad repository is reported even when the
    // class is unknown too.
    const sefta::repo::ClassDef* cls = sefta::repo::FindClass(p, classPath);
    if (cls == nullptr) {
      return Fail(OBR_ERR_NOT_FOUND,
                  std::string("class ") + classPath + " is not known");
    }
    return sefta::repo::WalkStoredObjects(p, repo, cls, h, visit);
  });
}
