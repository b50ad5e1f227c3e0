// Projects, their class libraries and their repositories.
#include <algorithm>
#include <cstring>

#include "os/memory.h"
#include "repository/backend_opener.h"
#include "repository/repository_core.h"
#include "base/test_hooks.h"

namespace sefta::repo {

namespace {

// Guards the list of open projects below, not what is inside a project.
std::mutex registryMutex;
std::vector<Project*> projects;

std::mutex openerMutex;
BackendOpener testOpener;

// One text per thread, so a failure on another thread does not replace it. Only Fail writes it: a
// call that succeeds leaves the text of an earlier failure in place.
thread_local std::string lastError;

}  // namespace

// Takes a handle out of its project's list; the caller holds the mutex.
void UnlinkLocked(Project* project, ObjectHandle* handle) {
  // A handle without a predecessor is taken for the head of the list. With A, B, C linked,
  // removing A makes B the head and clears B's prev. The handle must therefore be linked: an
  // unlinked one would look like the head and set the list to null.
  if (handle->prev != nullptr) {
    handle->prev->next = handle->next;
  } else {
    project->handles = handle->next;
  }
  if (handle->next != nullptr) handle->next->prev = handle->prev;
  handle->prev = nullptr;
  handle->next = nullptr;
}

namespace {

// Releases the objects of every handle bound to `repository` (all handles
// when null) and leaves those handles empty; the caller holds the mutex.
void OrphanHandlesLocked(Project* project, const Repository* repository) {
  ObjectHandle* h = project->handles;
  while (h != nullptr) {
    // Read before the body runs, because UnlinkLocked clears h->next.
    ObjectHandle* next = h->next;
    if (repository == nullptr || h->repository == repository) {
      if (h->state == HandleState::kLoaded) base::testhooks::CountObjectGone();
      ForgetText(h);
      // ReleaseItems looks at the state and uses the class to release the values, so both are
      // reset only after it.
      ReleaseItems(h);
      h->cls = nullptr;
      h->named = false;
      h->name.clear();
      // The backend's close ends a save that the handle's create began.
      if (h->repository != nullptr) {
        h->repository->savingHandle.store(nullptr, std::memory_order_relaxed);
      }
      h->repository = nullptr;
      h->state = HandleState::kEmpty;
      UnlinkLocked(project, h);
    }
    h = next;
  }
}

// The caller holds classesMutex, shared or exclusive. The pointer returned stays good after the
// lock is gone: libraries are only added while the project is open, and each has its own
// allocation, which a growing vector does not move.
const Library* FindLibraryLocked(const Project* project,
                                 std::string_view name) {
  for (const auto& lib : project->libraries) {
    if (lib->name() == name) return lib.get();
  }
  return nullptr;
}

}  // namespace

ObrStatus Fail(ObrStatus status, std::string text) {
  lastError = std::move(text);
  return status;
}

// The pointer is into this thread's text and holds until the thread's next Fail.
const char* LastErrorText() { return lastError.c_str(); }

Project* OpenProjectFromRegistry(void* project) {
  if (project == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(registryMutex);
  // Compares addresses without reading through the pointer, so one that is not in the list is
  // refused untouched.
  auto it = std::find(projects.begin(), projects.end(),
                      static_cast<Project*>(project));
  return it == projects.end() ? nullptr : *it;
}

Project* AsProject(void* project) {
  auto* p = static_cast<Project*>(project);
  // Reads the mark through the pointer, so the pointer must lead to readable memory, unlike in
  // OpenProjectFromRegistry.
  return p != nullptr && p->magic == kProjectMagic ? p : nullptr;
}

ObrStatus OpenProject(const char* name, Project** out) {
  if (name == nullptr || name[0] == '\0') {
    return Fail(OBR_ERR_PARAM, "a project needs a name");
  }
  // strnlen stops after 257 bytes, enough to tell a name of 256 bytes, which is accepted, from a
  // longer one.
  if (strnlen(name, kMaxProjectNameBytes + 1) > kMaxProjectNameBytes) {
    return Fail(OBR_ERR_PARAM, "project name longer than " +
                                   std::to_string(kMaxProjectNameBytes) +
                                   " bytes");
  }
  auto project = std::make_unique<Project>();
  project->name = name;
  // The transient repository is a member of the project. Its back pointer lets ProjectOf find the
  // handle list for the objects bound to it.
  project->transient.project = project.get();
  project->transient.transient = true;
  std::lock_guard<std::mutex> lock(registryMutex);
  // Added while the unique_ptr still owns the project: if push_back throws, the project is freed
  // and not leaked.
  projects.push_back(project.get());
  *out = project.release();
  return OBR_OK;
}

ObrStatus CloseProject(Project* project) {
  {
    // The project leaves the registry first, so new lookups no longer find it while it is taken
    // apart, and a second close is refused.
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = std::find(projects.begin(), projects.end(), project);
    if (it == projects.end()) {
      return Fail(OBR_ERR_PARAM, "not an open project");
    }
    projects.erase(it);
  }
  {
    // This block has to end before the delete below, since the mutex is a member of the project
    // and must be unlocked while it still exists.
    std::lock_guard<std::mutex> lock(project->mutex);
    // Handles go before the repositories, because emptying a handle still writes to its
    // repository's savingHandle.
    OrphanHandlesLocked(project, nullptr);
    project->repositories.clear();
    for (void* block : project->spareHandles) os::MemFree(block);
    project->spareHandles.clear();
    for (void* block : project->spareRoomyHandles) os::MemFree(block);
    project->spareRoomyHandles.clear();
  }
  project->magic = 0;
  delete project;
  return OBR_OK;
}

ObrStatus LoadLibrary(Project* project, const char* path, uint32_t* detail) {
  if (path == nullptr || path[0] == '\0') {
    return Fail(OBR_ERR_PARAM, "no class file path");
  }
  std::unique_ptr<Library> library;
  std::string error;
  // The file is read before the lock is taken, so class lookups on other threads do not wait for
  // it.
  ObrStatus status = ReadClassLibrary(path, &library, detail, &error);
  if (status != OBR_OK) return Fail(status, error);
  std::unique_lock<std::shared_mutex> lock(project->classesMutex);
  const Library* loaded = FindLibraryLocked(project, library->name());
  if (loaded != nullptr) {
    // Opening a database loads the library again into a project that has
    // it: the same library is no change, another one of that name would
    // pull the classes from under the objects that use them.
    if (loaded->SameAs(*library)) return OBR_OK;
    return Fail(OBR_ERR_EXISTS, std::string("the project has another library ") +
                                    library->name() + " loaded already");
  }
  project->libraries.push_back(std::move(library));
  return OBR_OK;
}

ObrStatus EndLoad(Project* project) {
  std::unique_lock<std::shared_mutex> lock(project->classesMutex);
  if (project->libraries.empty()) {
    return Fail(OBR_ERR_STATE, "no class library is loaded");
  }
  project->loadEnded = true;
  return OBR_OK;
}

const ClassDef* FindClass(Project* project, std::string_view path) {
  // Every object creation asks for its class; most ask for one of a few.
  for (const auto& entry : project->classCache) {
    // The acquire pairs with the release store below, so a class seen here is seen complete.
    const ClassDef* cls = entry.load(std::memory_order_acquire);
    if (cls != nullptr && cls->path == path) return cls;
  }
  const ClassDef* found = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(project->classesMutex);
    // The part before the first slash names the library: "Lib/Order" is looked up in "Lib", by its
    // full path. A path without a slash finds nothing.
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) return nullptr;
    const Library* lib = FindLibraryLocked(project, path.substr(0, slash));
    found = lib == nullptr ? nullptr : lib->FindClass(path);
  }
  if (found != nullptr) {
    // The slots are filled in turn: with four of them, count 5 goes to slot 1 and replaces what
    // was there. Only classes that were found are kept, so a path that fails now can still be
    // found once its library is loaded.
    unsigned at = project->classCacheNext.fetch_add(1, std::memory_order_relaxed);
    project->classCache[at % Project::kClassCacheSize].store(
        found, std::memory_order_release);
  }
  return found;
}

ObrStatus OpenTransient(Project* project, const char* libraryName) {
  {
    std::shared_lock<std::shared_mutex> lock(project->classesMutex);
    if (project->libraries.empty()) {
      return Fail(OBR_ERR_STATE, "load a class library before opening a "
                                 "repository");
    }
    // A null name is accepted as long as some library is loaded; a given name has to match one of
    // them.
    if (libraryName != nullptr &&
        FindLibraryLocked(project, libraryName) == nullptr) {
      return Fail(OBR_ERR_NOT_FOUND,
                  std::string("no class library ") + libraryName +
                      " in project " + project->name);
    }
  }
  project->transientOpen.store(true, std::memory_order_release);
  return OBR_OK;
}

ObrStatus OpenPersistent(Project* project, const char* libraryName,
                         const std::string& connectInfo, uint32_t mode,
                         Repository** out) {
  if (libraryName == nullptr) {
    return Fail(OBR_ERR_PARAM, "a persistent repository needs a library name");
  }
  if (mode != OBR_MODE_READWRITE && mode != OBR_MODE_READONLY) {
    return Fail(OBR_ERR_PARAM, "repository mode " + std::to_string(mode) +
                                   " (1 read-write, 2 read-only)");
  }
  const Library* library;
  {
    std::shared_lock<std::shared_mutex> lock(project->classesMutex);
    library = FindLibraryLocked(project, libraryName);
  }
  if (library == nullptr) {
    return Fail(OBR_ERR_NOT_FOUND, std::string("no class library ") +
                                       libraryName + " in project " +
                                       project->name);
  }
  // The store is opened without holding a project lock, so a slow open does not stop other work in
  // the project.
  std::unique_ptr<StorageBackend> backend;
  std::string error;
  ObrStatus status = OpenStorage(connectInfo, mode, &backend, &error);
  if (status != OBR_OK) {
    return Fail(status, "the store does not open: " + error);
  }
  // Later calls use repo->backend without testing it, so an opener that reports success but gives
  // nothing is refused here.
  if (backend == nullptr) {
    return Fail(OBR_ERR_IO, "the store opened without a backend");
  }
  auto repository = std::make_unique<Repository>();
  repository->project = project;
  repository->library = library;
  repository->backend = std::move(backend);
  repository->readOnly.store(mode == OBR_MODE_READONLY);
  std::lock_guard<std::mutex> lock(project->mutex);
  // The project owns the repository; the caller's pointer holds until the repository or the
  // project is closed.
  project->repositories.push_back(std::move(repository));
  *out = project->repositories.back().get();
  return OBR_OK;
}

ObrStatus CloseRepository(Project* project, Repository* repository) {
  std::lock_guard<std::mutex> lock(project->mutex);
  if (repository == nullptr || repository == &project->transient) {
    // The transient repository lives as long as its project, so closing it only empties its
    // handles and marks it closed. OpenTransient can open it again.
    OrphanHandlesLocked(project, &project->transient);
    project->transientOpen.store(false, std::memory_order_release);
    return OBR_OK;
  }
  auto& repos = project->repositories;
  auto it = std::find_if(repos.begin(), repos.end(), [&](const auto& r) {
    return r.get() == repository;
  });
  if (it == repos.end()) {
    return Fail(OBR_ERR_PARAM, "not a repository of project " + project->name);
  }
  // The erase destroys the repository with its backend and any open batch, so no handle may still
  // point to it by then.
  OrphanHandlesLocked(project, repository);
  repos.erase(it);
  return OBR_OK;
}

ObrStatus SwitchToWrite(Project* project, Repository* repository) {
  Repository* repo = nullptr;
  ObrStatus status = ResolveRepository(project, repository, &repo);
  if (status != OBR_OK) return status;
  // Nothing to do for a repository that can be written already; this returns without waiting for
  // the backend mutex.
  if (repo->transient || !repo->readOnly.load()) return OBR_OK;
  std::lock_guard<std::mutex> lock(repo->backendMutex);
  std::string error;
  status = repo->backend->SwitchToWrite(&error);
  if (status != OBR_OK) {
    return Fail(status, "the store does not switch to writing: " + error);
  }
  // Cleared only after the backend has switched, so a failed switch leaves the repository
  // read-only.
  repo->readOnly.store(false);
  return OBR_OK;
}

ObrStatus ResolveRepository(Project* project, void* repository,
                            Repository** out) {
  auto* repo = static_cast<Repository*>(repository);
  // The transient case reads one atomic flag and takes no lock, so calls on transient objects do
  // not queue on the project's mutex here.
  if (repo == nullptr || repo == &project->transient) {
    if (!project->transientOpen.load(std::memory_order_acquire)) {
      return Fail(OBR_ERR_STATE, "the transient repository of project " +
                                     project->name + " is not open");
    }
    *out = &project->transient;
    return OBR_OK;
  }
  // Persistent repositories are few and their calls rare: a lookup in the
  // project's list also refuses a repository that was closed.
  std::lock_guard<std::mutex> lock(project->mutex);
  for (const auto& r : project->repositories) {
    if (r.get() == repo) {
      *out = repo;
      return OBR_OK;
    }
  }
  return Fail(OBR_ERR_PARAM,
              "not an open repository of project " + project->name);
}

ObrStatus OpenStorage(const std::string& connectInfo, uint32_t mode,
                      std::unique_ptr<StorageBackend>* out,
                      std::string* error) {
  // The opener is copied under the lock and called after it, so a long open does not hold
  // openerMutex and the opener may itself replace the test opener.
  BackendOpener opener;
  {
    std::lock_guard<std::mutex> lock(openerMutex);
    opener = testOpener;
  }
  if (opener) return opener(connectInfo, mode, out, error);
  return OpenBackend(connectInfo, mode, out, error);
}

void SetBackendOpenerForTesting(BackendOpener opener) {
  std::lock_guard<std::mutex> lock(openerMutex);
  testOpener = std::move(opener);
}

// Puts the handle at the front, without a walk: C linked into A, B gives C, A, B. It must not be
// in a list already, as its old links are overwritten.
void LinkHandle(ObjectHandle* handle, Project* project) {
  std::lock_guard<std::mutex> lock(project->mutex);
  handle->prev = nullptr;
  handle->next = project->handles;
  if (project->handles != nullptr) project->handles->prev = handle;
  project->handles = handle;
}

void UnlinkHandle(ObjectHandle* handle) {
  // The project is reached through handle->repository, so this has to be called before that field
  // is cleared. An unbound handle is in no list and is left alone.
  Project* project = ProjectOf(handle);
  if (project == nullptr) return;
  std::lock_guard<std::mutex> lock(project->mutex);
  UnlinkLocked(project, handle);
}

}  // namespace sefta::repo
