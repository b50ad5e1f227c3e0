// Object handles and the life of objects: create, load, save, delete,
// unload, and the object text.
#include <cstring>
#include <memory>
#include <new>

#include "os/memory.h"
#include "services/streams.h"
#include "repository/object_text.h"
#include "repository/repository_core.h"
#include "base/test_hooks.h"

namespace sefta::repo {

namespace {

enum class Release { kUnload, kDelete };

// Drops the object a handle holds, if any, and counts it.
void DropObject(ObjectHandle* h, Release why) {
  if (h->state == HandleState::kLoaded && h->kind == HandleKind::kObject) {
    base::testhooks::CountObjectGone();
    if (why == Release::kUnload) base::testhooks::CountUnload();
  }
  ReleaseItems(h);
}

// Back to empty: no object, no designation, out of the project's list.
void ResetHandle(ObjectHandle* h, Release why) {
  ForgetText(h);
  DropObject(h, why);
  UnlinkHandle(h);
  h->cls = nullptr;
  h->named = false;
  h->name.clear();
  h->repository = nullptr;
  h->state = HandleState::kEmpty;
}

// The values of an object of one class while they are being made: released
// unless given to a handle.
class PendingItems {
 public:
  PendingItems() = default;
  ~PendingItems() { Drop(); }
  PendingItems(const PendingItems&) = delete;
  PendingItems& operator=(const PendingItems&) = delete;

  // Every item of `cls` unset. Throws std::bad_alloc (holding nothing) when
  // the values' block cannot be had.
  void Reset(const ClassDef* cls) {
    Drop();
    list_.Reset(*cls);
    cls_ = cls;
  }
  void Drop() noexcept {
    if (cls_ != nullptr) list_.Release(*cls_);
    cls_ = nullptr;
  }
  // Takes the values `other` holds; `other` holds nothing afterwards.
  void Take(PendingItems& other) noexcept {
    Drop();
    list_.MoveFrom(other.list_);
    cls_ = other.cls_;
    other.cls_ = nullptr;
  }
  ItemRef At(size_t i) { return list_.At(*cls_, i); }
  // Gives the values to `to`, which holds nothing; this holds nothing
  // afterwards.
  void GiveTo(ItemList* to) noexcept {
    to->MoveFrom(list_);
    cls_ = nullptr;
  }

 private:
  const ClassDef* cls_ = nullptr;
  ItemList list_;
};

// Where BindLoaded finds the object's values.
enum class Values { kNew, kGiven, kInPlace };

// Binds an empty handle to an object whose values are `items` (kNew: a new
// object, every item unset; kInPlace: the values are in h->items already).
// The birth is counted unless the caller counts it (`counted` false).
void BindLoaded(ObjectHandle* h, Project* project, Repository* repository,
                const ClassDef* cls, const char* name, Values values,
                PendingItems* items = nullptr, bool counted = true) {
  // The values first: making them is what can throw, and the handle is then
  // still untouched.
  if (values == Values::kGiven) {
    items->GiveTo(&h->items);
  } else if (values == Values::kNew) {
    h->items.Reset(*cls, h->roomy);
  }
  if (name != nullptr) {
    try {
      h->name.assign(name);
    } catch (...) {
      h->items.Release(*cls);
      throw;
    }
  } else {
    h->name.clear();
  }
  ForgetText(h);
  h->repository = repository;
  h->cls = cls;
  h->named = name != nullptr;
  h->state = HandleState::kLoaded;
  LinkHandle(h, project);
  if (counted) base::testhooks::CountObjectBorn();
}

void Designate(ObjectHandle* h, Project* project, Repository* repository,
               const ClassDef* cls, const char* name) {
  ForgetText(h);
  h->repository = repository;
  h->cls = cls;
  h->named = true;
  h->name.assign(name);
  h->state = HandleState::kDesignated;
  LinkHandle(h, project);
}

ObrStatus CheckName(const char* name) {
  if (strnlen(name, kMaxObjectNameBytes + 1) > kMaxObjectNameBytes) {
    return Fail(OBR_ERR_PARAM, "object name longer than " +
                                   std::to_string(kMaxObjectNameBytes) +
                                   " bytes");
  }
  return OBR_OK;
}

// The classes an object called by name alone may have: the one known, or
// every class of the repository's library, the class found last first (a
// store's objects are mostly of one class, and each class tried is a query;
// names are unique across classes, so the order changes no result). The
// caller holds the backend mutex.
std::vector<const ClassDef*> Candidates(const Repository* repo,
                                        const ClassDef* known) {
  std::vector<const ClassDef*> out;
  if (known != nullptr) {
    out.push_back(known);
    return out;
  }
  if (repo->lastFoundClass != nullptr) out.push_back(repo->lastFoundClass);
  for (const auto& c : repo->library->classes()) {
    if (c.get() != repo->lastFoundClass) out.push_back(c.get());
  }
  return out;
}

// Rebuilds the item values of a stored object from its items, one call of
// Add per item as the store hands them over.
class StoredDecoder {
 public:
  StoredDecoder(const ClassDef* cls, const std::string& name)
      : cls_(cls), name_(name) {
    values_.Reset(cls);
  }

  ObrStatus Add(std::string_view item, std::string_view bytes) {
    int index = cls_->FindItem(item);
    if (index < 0) {
      return Fail(OBR_ERR_FORMAT, "stored object \"" + name_ +
                                      "\" has item \"" + std::string(item) +
                                      "\", which class " + cls_->path +
                                      " does not define");
    }
    if (values_.At(static_cast<size_t>(index)).set()) {
      return Fail(OBR_ERR_FORMAT, "stored object \"" + name_ +
                                      "\" has item \"" + std::string(item) +
                                      "\" twice");
    }
    std::string why;
    ObrStatus status =
        DecodeValue(cls_->items[index].type,
                    reinterpret_cast<const uint8_t*>(bytes.data()),
                    bytes.size(), values_.At(static_cast<size_t>(index)),
                    &why);
    if (status != OBR_OK) {
      return Fail(status, "stored object \"" + name_ + "\", item \"" +
                              std::string(item) + "\": " + why);
    }
    return OBR_OK;
  }

  PendingItems& values() { return values_; }

 private:
  const ClassDef* cls_;
  const std::string& name_;
  PendingItems values_;
};

ObrStatus StoreFailure(ObrStatus status, const std::string& what,
                       const std::string& error) {
  return Fail(status, what + ": " + error);
}

// Loads the object `name` of class `cls` and decodes its items straight
// from the store's rows into *items. OBR_ERR_NOT_FOUND, with no failure
// recorded, when the store holds no such object; every other failure is
// recorded. The caller holds the backend mutex. A backend hands every item
// to the sink before it verifies the checksum, so a failure of the
// verification is OBR_ERR_FORMAT after a decode that did not fail: with
// `damage`, such an object is taken as decoded and *damage says why.
ObrStatus LoadAndDecode(Repository* repo, const ClassDef* cls,
                        const std::string& name, PendingItems* items,
                        std::string* damage) {
  StoredDecoder decoder(cls, name);
  bool decodeFailed = false;
  std::string error;
  ObrStatus status = StoreLoadItems(
      repo, cls->path, name,
      [&](std::string_view item, std::string_view bytes) {
        ObrStatus added = decoder.Add(item, bytes);
        decodeFailed = added != OBR_OK;
        return added;
      },
      &error);
  if (status == OBR_ERR_FORMAT && !decodeFailed && damage != nullptr) {
    *damage = error;
    status = OBR_OK;
  }
  if (status == OBR_OK) {
    items->Take(decoder.values());
    return OBR_OK;
  }
  if (decodeFailed || status == OBR_ERR_NOT_FOUND) return status;
  return StoreFailure(status, "store load of \"" + name + "\"", error);
}

// Rebuilds the item values of an object the store handed over whole.
ObrStatus DecodeStored(const ClassDef* cls, const StoredObject& stored,
                       PendingItems* items) {
  StoredDecoder decoder(cls, stored.name);
  for (const StoredItem& si : stored.items) {
    ObrStatus status = decoder.Add(si.name, si.bytes);
    if (status != OBR_OK) return status;
  }
  items->Take(decoder.values());
  return OBR_OK;
}

}  // namespace

namespace {

ObrStatus NoHandleMemory() {
  return Fail(OBR_ERR_MEMORY, "no memory for an object handle");
}

// Makes a handle in the block `memory`.
ObjectHandle* HandleIn(void* memory, HandleKind kind, bool roomy) {
  // Default-initialised, not value-initialised: every field has its own
  // initialiser, and zeroing the whole handle first (the inline room of
  // the item values included) cost more than the rest of the creation.
  auto* h = new (memory) ObjectHandle;
  h->kind = kind;
  h->roomy = roomy;
  return h;
}

std::vector<void*>& SpareList(Project* project, bool roomy) {
  return roomy ? project->spareRoomyHandles : project->spareHandles;
}

}  // namespace

ObrStatus NewHandle(HandleKind kind, ObjectHandle** out, bool roomy) {
  void* memory =
      os::MemAlloc(roomy ? kRoomyHandleBytes : sizeof(ObjectHandle));
  if (memory == nullptr) return NoHandleMemory();
  *out = HandleIn(memory, kind, roomy);
  return OBR_OK;
}

namespace {

// Releases what a handle bound to `project` holds (counted as `why`), takes
// it out of the project's list and keeps its block as a spare, or frees it
// when the project keeps enough. What the handle holds is released outside
// the project's lock; the unlink and the keeping take the lock once.
void ReleaseBoundHandle(ObjectHandle* handle, Project* project, Release why) {
  ForgetText(handle);
  DropObject(handle, why);
  handle->name.clear();
  bool kept = false;
  const bool roomy = handle->roomy;
  {
    std::lock_guard<std::mutex> lock(project->mutex);
    UnlinkLocked(project, handle);
    handle->magic = 0;
    handle->~ObjectHandle();
    std::vector<void*>& spare = SpareList(project, roomy);
    if (spare.size() < Project::kMaxSpareHandles) {
      try {
        spare.push_back(handle);
        kept = true;
      } catch (const std::bad_alloc&) {
        // Not kept: freed below.
      }
    }
  }
  if (!kept) os::MemFree(handle);
}

}  // namespace

void FreeHandle(ObjectHandle* handle) {
  EndHandleSave(handle);
  // Only the blocks of the transient repository's objects are kept: those
  // are the ones reads and adds rebuild; a database's record handles are
  // freed.
  Project* project = handle->kind == HandleKind::kObject &&
                             handle->repository != nullptr &&
                             handle->repository->transient
                         ? ProjectOf(handle)
                         : nullptr;
  if (project == nullptr) {
    ResetHandle(handle, Release::kUnload);
    handle->magic = 0;
    handle->~ObjectHandle();
    os::MemFree(handle);
    return;
  }
  ReleaseBoundHandle(handle, project, Release::kUnload);
}

ObrStatus DeleteAndFreeHandle(ObjectHandle* h) {
  Project* project = h->kind == HandleKind::kObject ? ProjectOf(h) : nullptr;
  if (h->state == HandleState::kEmpty || project == nullptr ||
      !h->repository->transient) {
    ObrStatus status = DeleteObject(h);
    if (status != OBR_OK) return status;
    FreeHandle(h);
    return OBR_OK;
  }
  // A transient object has nothing to delete in a store: DeleteObject's
  // count and release, and FreeHandle's, in one pass.
  base::testhooks::CountDelete();
  ReleaseBoundHandle(h, project, Release::kDelete);
  return OBR_OK;
}

size_t TakeSpareHandles(Project* project, void** blocks, size_t max,
                        bool roomy) {
  std::lock_guard<std::mutex> lock(project->mutex);
  std::vector<void*>& spare = SpareList(project, roomy);
  size_t count = 0;
  while (count < max && !spare.empty()) {
    blocks[count++] = spare.back();
    spare.pop_back();
  }
  return count;
}

void GiveBackSpareHandles(Project* project, void* const* blocks,
                          size_t count, bool roomy) {
  size_t kept = 0;
  {
    std::lock_guard<std::mutex> lock(project->mutex);
    std::vector<void*>& spare = SpareList(project, roomy);
    // Only into room the list has: giving back allocates nothing.
    while (kept < count && spare.size() < Project::kMaxSpareHandles &&
           spare.size() < spare.capacity()) {
      spare.push_back(blocks[kept++]);
    }
  }
  for (size_t i = kept; i < count; ++i) os::MemFree(blocks[i]);
}

ObrStatus NewHandleInSpare(void* block, ObjectHandle** out, bool roomy) {
  if (base::testhooks::ShouldFail(base::testhooks::Site::kAlloc, "MemAlloc")) {
    return NoHandleMemory();
  }
  *out = HandleIn(block, HandleKind::kObject, roomy);
  return OBR_OK;
}

ObrStatus NewObjectHandle(Project* project, ObjectHandle** out, bool roomy) {
  void* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(project->mutex);
    std::vector<void*>& spare = SpareList(project, roomy);
    if (!spare.empty()) {
      block = spare.back();
      spare.pop_back();
    }
  }
  if (block == nullptr) return NewHandle(HandleKind::kObject, out, roomy);
  ObrStatus status = NewHandleInSpare(block, out, roomy);
  // A refused block goes back where it came from; the list has room for it.
  if (status != OBR_OK) GiveBackSpareHandles(project, &block, 1, roomy);
  return status;
}

ObrStatus CreateObject(Project* project, Repository* repo,
                       const char* classPath, const char* name,
                       ObjectHandle* h, uint32_t* detail,
                       const ClassDef* known) {
  if (h->state != HandleState::kEmpty) {
    return Fail(OBR_ERR_STATE, "the handle is bound to an object already");
  }
  if (classPath == nullptr) return Fail(OBR_ERR_PARAM, "no class path");
  const ClassDef* cls = known != nullptr ? known : FindClass(project, classPath);
  if (cls == nullptr) {
    return Fail(OBR_ERR_NOT_FOUND, std::string("class ") + classPath +
                                       " is not in the class libraries of "
                                       "project " + project->name);
  }
  if (name != nullptr) {
    ObrStatus status = CheckName(name);
    if (status != OBR_OK) return status;
  }
  if (repo->transient) {
    BindLoaded(h, project, repo, cls, name, Values::kNew);
    return OBR_OK;
  }
  if (cls->library != repo->library) {
    return Fail(OBR_ERR_NOT_FOUND, std::string("class ") + classPath +
                                       " is not in library " +
                                       repo->library->name() +
                                       " of the repository");
  }
  if (name == nullptr) {
    return Fail(OBR_ERR_PARAM, "an object of a persistent repository needs "
                               "a name");
  }
  bool sameClass = false;
  bool anyClass = false;
  // A writable store may begin the save here, so that the old object is
  // read inside the save's transaction (ExistsForSave); the handle then
  // owes the backend the end of it.
  bool began = false;
  {
    std::lock_guard<std::mutex> lock(repo->backendMutex);
    std::string error;
    ObrStatus status =
        repo->readOnly.load()
            ? StoreExists(repo, cls->path, name, &sameClass, &error)
            : StoreExistsForSave(repo, cls->path, name, &sameClass, &began,
                                 &error);
    if (status == OBR_OK && !sameClass) {
      status = StoreExists(repo, "", name, &anyClass, &error);
    }
    if (status != OBR_OK) {
      if (began) repo->backend->EndSave();
      return StoreFailure(status, "store lookup", error);
    }
    // A save begun before by another handle was ended by this one's
    // question (the backend has one transaction): this handle owes it now.
    if (began) repo->savingHandle.store(h, std::memory_order_relaxed);
  }
  try {
    if (sameClass || anyClass) {
      Designate(h, project, repo, sameClass ? cls : nullptr, name);
      if (detail != nullptr) *detail = OBR_DETAIL_EXISTS;
      return Fail(OBR_ERR_EXISTS,
                  std::string("the repository holds an object \"") + name +
                      "\" already");
    }
    BindLoaded(h, project, repo, cls, name, Values::kNew);
  } catch (...) {
    // Not bound to the repository, the handle could not end the save later.
    if (began) EndSaveOwedBy(repo, h);
    throw;
  }
  return OBR_OK;
}

ObrStatus LoadObject(Project* project, Repository* repo, const char* name,
                     uint32_t mode, ObjectHandle* h, std::string* damage) {
  if (mode != OBR_LOAD_FOR_UPDATE && mode != OBR_LOAD_FOR_READ) {
    return Fail(OBR_ERR_PARAM, "load mode " + std::to_string(mode) +
                                   " (1 for update, 2 for reading)");
  }
  if (damage != nullptr) damage->clear();
  if (repo->transient) {
    return Fail(OBR_ERR_NOT_FOUND,
                "the transient repository keeps no object names: its "
                "objects are reached through their handles");
  }
  std::string target;
  const ClassDef* known = nullptr;
  if (name != nullptr) {
    ObrStatus status = CheckName(name);
    if (status != OBR_OK) return status;
    target = name;
  } else {
    if (h->state == HandleState::kEmpty || !h->named) {
      return Fail(OBR_ERR_PARAM, "no name, and the handle designates no "
                                 "object");
    }
    if (h->repository != repo) {
      return Fail(OBR_ERR_PARAM, "the handle designates an object of "
                                 "another repository");
    }
    target = h->name.str();
    known = h->cls;
  }
  // Loading into a bound handle replaces what it held.
  ResetHandle(h, Release::kUnload);

  PendingItems items;
  const ClassDef* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(repo->backendMutex);
    // The class known, else the class found last: a store's objects are
    // mostly of one class, and names are unique across classes, so a hit
    // is the object and costs one query.
    const ClassDef* first = known != nullptr ? known : repo->lastFoundClass;
    if (first != nullptr) {
      ObrStatus status = LoadAndDecode(repo, first, target, &items, damage);
      if (status == OBR_OK) {
        found = first;
      } else if (status != OBR_ERR_NOT_FOUND) {
        return status;
      }
    }
    if (found == nullptr && known == nullptr) {
      // A miss by name alone: one query says whether the name exists at
      // all before the other classes are tried one query each.
      bool exists = false;
      std::string error;
      ObrStatus status = StoreExists(repo, "", target, &exists, &error);
      if (status != OBR_OK) return StoreFailure(status, "store lookup", error);
      if (!exists) {
        return Fail(OBR_ERR_NOT_FOUND, "no object \"" + target + "\"");
      }
      for (const ClassDef* cls : Candidates(repo, nullptr)) {
        if (cls == first) continue;
        status = LoadAndDecode(repo, cls, target, &items, damage);
        if (status == OBR_OK) {
          found = cls;
          break;
        }
        if (status != OBR_ERR_NOT_FOUND) return status;
      }
    }
    if (found != nullptr) repo->lastFoundClass = found;
  }
  if (found == nullptr) {
    return Fail(OBR_ERR_NOT_FOUND, "no object \"" + target + "\"");
  }
  BindLoaded(h, project, repo, found, target.c_str(), Values::kGiven, &items);
  return OBR_OK;
}

ObrStatus LoadObjectAt(Project* project, Repository* repo,
                       const ClassDef* cls, uint64_t index, ObjectHandle* h) {
  if (repo->transient) {
    return Fail(OBR_ERR_STATE,
                "the transient repository does not enumerate its objects");
  }
  if (cls->library != repo->library) {
    return Fail(OBR_ERR_NOT_FOUND, "class " + cls->path +
                                       " is not in the repository's library");
  }
  StoredObject stored;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(repo->backendMutex);
    std::string error;
    uint64_t seen = 0;
    ObrStatus status = StoreForEach(
        repo, cls->path,
        [&](const StoredObject& object) {
          if (seen++ < index) return true;
          stored = object;
          found = true;
          return false;
        },
        &error);
    if (status != OBR_OK) return StoreFailure(status, "store walk", error);
  }
  if (!found) return Fail(OBR_ERR_NOT_FOUND, "no more objects of " + cls->path);
  if (!stored.damage.empty()) {
    return Fail(OBR_ERR_FORMAT,
                "stored object \"" + stored.name + "\": " + stored.damage);
  }
  PendingItems items;
  ObrStatus status = DecodeStored(cls, stored, &items);
  if (status != OBR_OK) return status;
  ResetHandle(h, Release::kUnload);
  BindLoaded(h, project, repo, cls, stored.name.c_str(), Values::kGiven,
             &items);
  return OBR_OK;
}

ObrStatus WalkStoredObjects(Project* project, Repository* repo,
                            const ClassDef* cls, ObjectHandle* h,
                            const StoredObjectVisitor& visit) {
  if (repo->transient) {
    return Fail(OBR_ERR_STATE,
                "the transient repository does not enumerate its objects");
  }
  if (cls->library != repo->library) {
    return Fail(OBR_ERR_NOT_FOUND, "class " + cls->path +
                                       " is not in the repository's library");
  }
  ResetHandle(h, Release::kUnload);
  std::string error;
  ObrStatus status = OBR_OK;
  {
    std::lock_guard<std::mutex> lock(repo->backendMutex);
    status = StoreForEach(
        repo, cls->path,
        [&](const StoredObject& object) {
          PendingItems items;
          if (DecodeStored(cls, object, &items) != OBR_OK) {
            return visit(object.name, false, OBR_GetLastErrorText());
          }
          BindLoaded(h, project, repo, cls, object.name.c_str(),
                     Values::kGiven, &items);
          const bool more = visit(object.name, true, object.damage);
          ResetHandle(h, Release::kUnload);
          return more;
        },
        &error);
  }
  ResetHandle(h, Release::kUnload);
  if (status != OBR_OK) return StoreFailure(status, "store walk", error);
  return OBR_OK;
}

ObrStatus RenewObject(ObjectHandle* h) {
  if (h->state != HandleState::kDesignated || h->cls == nullptr) {
    return Fail(OBR_ERR_STATE, "the handle designates no stored object of a "
                               "known class");
  }
  // Designated, the handle is in its project's list already.
  h->items.Reset(*h->cls, h->roomy);
  h->state = HandleState::kLoaded;
  base::testhooks::CountObjectBorn();
  return OBR_OK;
}

void EndSaveOwedBy(Repository* repo, ObjectHandle* h) {
  if (repo->savingHandle.load(std::memory_order_relaxed) != h) return;
  std::lock_guard<std::mutex> lock(repo->backendMutex);
  // Checked again under the lock: another handle's create may have ended
  // this save and begun its own since.
  if (repo->savingHandle.load(std::memory_order_relaxed) != h) return;
  repo->savingHandle.store(nullptr, std::memory_order_relaxed);
  repo->backend->EndSave();
}

void EndHandleSave(ObjectHandle* h) {
  Repository* repo = h->repository;
  if (repo == nullptr || repo->transient) return;
  EndSaveOwedBy(repo, h);
}

ObrStatus UnloadObject(ObjectHandle* h) {
  EndHandleSave(h);
  if (h->kind == HandleKind::kConnection) {
    if (h->state != HandleState::kLoaded) {
      return Fail(OBR_ERR_STATE, "the connection is released already");
    }
    h->name.clear();
    h->state = HandleState::kEmpty;
    return OBR_OK;
  }
  if (h->state != HandleState::kLoaded) {
    return Fail(OBR_ERR_STATE, "no object is loaded in the handle");
  }
  if (h->repository->transient) {
    ResetHandle(h, Release::kUnload);
  } else {
    // A persistent object stays designated, so that a load without a name
    // brings it back.
    ForgetText(h);
    DropObject(h, Release::kUnload);
    h->state = HandleState::kDesignated;
  }
  return OBR_OK;
}

ObrStatus DeleteObject(ObjectHandle* h) {
  if (h->state == HandleState::kEmpty) {
    return Fail(OBR_ERR_STATE, "the handle designates no object");
  }
  Repository* repo = h->repository;
  if (!repo->transient) {
    if (repo->readOnly.load()) {
      return Fail(OBR_ERR_READONLY, "the repository is read-only");
    }
    std::lock_guard<std::mutex> lock(repo->backendMutex);
    std::string error;
    bool deleted = false;
    for (const ClassDef* cls : Candidates(repo, h->cls)) {
      ObrStatus status = StoreDelete(repo, cls->path, h->name.str(), &error);
      if (status == OBR_OK) {
        deleted = true;
        break;
      }
      if (status != OBR_ERR_NOT_FOUND) {
        return StoreFailure(status, "store delete of \"" + h->name.str() + "\"",
                            error);
      }
    }
    if (!deleted) {
      return Fail(OBR_ERR_NOT_FOUND,
                  "no stored object \"" + h->name.str() + "\"");
    }
  }
  base::testhooks::CountDelete();
  ResetHandle(h, Release::kDelete);
  return OBR_OK;
}

ObrStatus SaveObject(ObjectHandle* h) {
  // The save that the create began ends here: committed by the backend's
  // SaveItems of this object, or unwritten on every other path.
  struct EndsSave {
    ObjectHandle* h;
    ~EndsSave() { EndHandleSave(h); }
  } endsSave{h};
  if (h->state != HandleState::kLoaded) {
    return Fail(OBR_ERR_STATE, "no object is loaded in the handle");
  }
  Repository* repo = h->repository;
  if (repo->transient) {
    return Fail(OBR_ERR_STATE, "objects of the transient repository are not "
                               "saved");
  }
  if (repo->readOnly.load()) {
    return Fail(OBR_ERR_READONLY, "the repository is read-only "
                                  "(OBR_SwitchToWrite makes it writable)");
  }
  // Texts and byte items are stored as they are held, so the store reads
  // them in place; only the other types are encoded, into `encoded`.
  const size_t count = h->cls->items.size();
  std::vector<ItemBytes> views;
  views.reserve(count);
  std::vector<std::string> encoded(count);
  for (size_t i = 0; i < count; ++i) {
    ItemRef value = h->items.At(*h->cls, i);
    if (!value.set()) continue;
    const ItemDef& item = h->cls->items[i];
    std::string_view bytes;
    if (item.type == ItemType::kText || item.type == ItemType::kBytes) {
      bytes = std::string_view(value.text(), value.textSize());
    } else {
      EncodeValue(item.type, value, &encoded[i]);
      bytes = encoded[i];
    }
    views.push_back({item.name, bytes});
  }
  std::lock_guard<std::mutex> lock(repo->backendMutex);
  std::string error;
  ObrStatus status = StoreSaveItems(repo, h->cls->path, h->name.c_str(),
                                    views.data(), views.size(), &error);
  if (status != OBR_OK) {
    return StoreFailure(status, "store save of \"" + h->name.str() + "\"",
                        error);
  }
  return OBR_OK;
}

ObrStatus FindItem(const ObjectHandle* h, const char* item, int* index) {
  if (h->state != HandleState::kLoaded) {
    return Fail(OBR_ERR_STATE, "no object is loaded in the handle");
  }
  if (item == nullptr) return Fail(OBR_ERR_PARAM, "no item name");
  int i = h->cls->FindItem(item);
  if (i < 0) {
    return Fail(OBR_ERR_NOT_FOUND, "class " + h->cls->path +
                                       " has no item \"" + item + "\"");
  }
  *index = i;
  return OBR_OK;
}

ObrStatus FindTypedItem(const ObjectHandle* h, const char* item,
                        ItemType type, int* index) {
  ObrStatus status = FindItem(h, item, index);
  if (status != OBR_OK) return status;
  ItemType actual = h->cls->items[*index].type;
  if (actual != type) {
    return Fail(OBR_ERR_TYPE, std::string("item \"") + item + "\" of class " +
                                  h->cls->path + " is " +
                                  ItemTypeName(actual) + ", not " +
                                  ItemTypeName(type));
  }
  return OBR_OK;
}

ObrStatus SerializeObject(const ObjectHandle* h, char** text,
                          uint32_t* length) {
  if (h->state != HandleState::kLoaded) {
    return Fail(OBR_ERR_STATE, "no object is loaded in the handle");
  }
  if (h->text == KeptText::kKept) {
    const char* kept = h->name.data();
    const uint32_t size = GetU32(reinterpret_cast<const uint8_t*>(kept));
    char* out = static_cast<char*>(os::MemAlloc(size));
    if (out == nullptr) {
      return Fail(OBR_ERR_MEMORY, "no memory for the object text");
    }
    std::memcpy(out, kept + 4, size);
    *text = out;
    *length = size;
    return OBR_OK;
  }
  // Measured first, then written straight into the caller's block: a
  // collection is serialized object by object.
  size_t size = ObjectTextSize(*h->cls, h->items);
  if (size > UINT32_MAX) {
    return Fail(OBR_ERR_PARAM, "the object text would exceed 4 GiB");
  }
  char* out = static_cast<char*>(os::MemAlloc(size));
  if (out == nullptr) {
    return Fail(OBR_ERR_MEMORY, "no memory for the object text");
  }
  WriteObjectText(*h->cls, h->items, out);
  *text = out;
  *length = static_cast<uint32_t>(size);
  return OBR_OK;
}

ObrStatus SerializeObjectTo(ObjectHandle* h, services::OutStream& stream) {
  if (h->state != HandleState::kLoaded) {
    return Fail(OBR_ERR_STATE, "no object is loaded in the handle");
  }
  if (h->text == KeptText::kKept) {
    const char* kept = h->name.data();
    stream.write(kept, GetU32(reinterpret_cast<const uint8_t*>(kept)) + 4);
    return OBR_OK;
  }
  // Measured while it is written, where the stream keeps its bytes.
  const char* written = nullptr;
  if (AppendObjectText(*h->cls, h->items, stream, &written) != OBR_OK) {
    return Fail(OBR_ERR_PARAM, "the object text would exceed 4 GiB");
  }
  // The second serialization of an unchanged unnamed object keeps what it
  // wrote (KeptText); a kept text that cannot get memory is not kept.
  if (written != nullptr && !h->named && h->kind == HandleKind::kObject) {
    if (h->text == KeptText::kNone) {
      h->text = KeptText::kSerialized;
    } else if (h->name.assignBytes(
                   written,
                   GetU32(reinterpret_cast<const uint8_t*>(written)) + 4)) {
      h->text = KeptText::kKept;
    }
  }
  return OBR_OK;
}

ObrStatus DeserializeObject(Project* project, const uint8_t* text,
                            size_t length, ObjectHandle* h,
                            uint32_t* detail) {
  if (h->state != HandleState::kEmpty) {
    return Fail(OBR_ERR_STATE, "the handle is bound to an object already");
  }
  Repository* repo = nullptr;
  ObrStatus status = ResolveRepository(project, nullptr, &repo);
  if (status != OBR_OK) return status;
  return DeserializeObjectInto(project, repo, text, length, h, detail,
                               nullptr, nullptr);
}

ObrStatus DeserializeObjectInto(Project* project, Repository* transient,
                                const uint8_t* text, size_t length,
                                ObjectHandle* h, uint32_t* detail,
                                const ClassDef** likely, int64_t* births) {
  const ClassDef* cls = nullptr;
  uint32_t offset = 0;
  std::string why;
  // The values go straight into the handle, which is empty (and stays so on
  // failure).
  const ClassFinder finder{
      [](void* context, std::string_view path) {
        return FindClass(static_cast<Project*>(context), path);
      },
      project};
  ObrStatus status =
      ParseObjectText(text, length, likely != nullptr ? *likely : nullptr,
                      finder, &cls, &h->items, &offset, &why, h->roomy);
  if (status != OBR_OK) {
    if (detail != nullptr) *detail = offset;
    return Fail(status, why);
  }
  if (likely != nullptr) *likely = cls;
  BindLoaded(h, project, transient, cls, nullptr, Values::kInPlace, nullptr,
             births == nullptr);
  if (births != nullptr) ++*births;
  return OBR_OK;
}

}  // namespace sefta::repo
