#include "repository/store_view.h"

#include "repository/repository_core.h"

namespace sefta::repo {

namespace {

using Key = std::pair<std::string, std::string>;

ObrStatus NotFound(std::string_view classPath, std::string_view name,
                   std::string* error) {
  if (error != nullptr) {
    *error = "no object '" + std::string(name) + "' of class '" +
             std::string(classPath) + "'";
  }
  return OBR_ERR_NOT_FOUND;
}

// A failed batch takes no more writes: they would be thrown away at the
// commit, and the caller learns it now.
ObrStatus RefuseIfFailed(const PendingBatch& batch, std::string* error) {
  if (!batch.failed) return OBR_OK;
  if (error != nullptr) {
    *error = "the batch has failed (" + batch.failure +
             "); it stores nothing: abort it, or commit it to end it";
  }
  return OBR_ERR_STATE;
}

StoredObject ObjectOf(const Key& key, const PendingBatch::Change& change) {
  return StoredObject{key.first, key.second, change.items};
}

}  // namespace

PendingBatch* BatchOfThisThread(Repository* repo) {
  PendingBatch* batch = repo->batch.get();
  return batch != nullptr && batch->owner == std::this_thread::get_id()
             ? batch
             : nullptr;
}

ObrStatus StoreExists(Repository* repo, const std::string& classPath,
                      const std::string& name, bool* exists,
                      std::string* error) {
  PendingBatch* batch = BatchOfThisThread(repo);
  if (batch == nullptr) {
    return repo->backend->Exists(classPath, name, exists, error);
  }
  if (!classPath.empty()) {
    auto it = batch->changes.find(Key(classPath, name));
    if (it != batch->changes.end()) {
      *exists = !it->second.deleted;
      return OBR_OK;
    }
    return repo->backend->Exists(classPath, name, exists, error);
  }
  // Any class: the batch's own state of the name in each class it changed,
  // the backend's for the others. Without a change of the name, one query.
  bool changed = false;
  for (const auto& cls : repo->library->classes()) {
    auto it = batch->changes.find(Key(cls->path, name));
    if (it == batch->changes.end()) continue;
    if (!it->second.deleted) {
      *exists = true;
      return OBR_OK;
    }
    changed = true;
  }
  if (!changed) return repo->backend->Exists(classPath, name, exists, error);
  for (const auto& cls : repo->library->classes()) {
    if (batch->changes.count(Key(cls->path, name)) != 0) continue;
    ObrStatus status = repo->backend->Exists(cls->path, name, exists, error);
    if (status != OBR_OK || *exists) return status;
  }
  *exists = false;
  return OBR_OK;
}

ObrStatus StoreExistsForSave(Repository* repo, const std::string& classPath,
                             const std::string& name, bool* exists,
                             bool* began, std::string* error) {
  *began = false;
  if (BatchOfThisThread(repo) != nullptr || classPath.empty()) {
    return StoreExists(repo, classPath, name, exists, error);
  }
  *began = true;
  return repo->backend->ExistsForSave(classPath, name, exists, error);
}

ObrStatus StoreLoadItems(Repository* repo, const std::string& classPath,
                         const std::string& name, const ItemSink& sink,
                         std::string* error) {
  PendingBatch* batch = BatchOfThisThread(repo);
  if (batch != nullptr) {
    auto it = batch->changes.find(Key(classPath, name));
    if (it != batch->changes.end()) {
      if (it->second.deleted) return NotFound(classPath, name, error);
      for (const StoredItem& item : it->second.items) {
        ObrStatus status = sink(item.name, item.bytes);
        if (status != OBR_OK) return status;
      }
      return OBR_OK;
    }
  }
  return repo->backend->LoadItems(classPath, name, sink, error);
}

ObrStatus StoreSaveItems(Repository* repo, std::string_view classPath,
                         std::string_view name, const ItemBytes* items,
                         size_t count, std::string* error) {
  PendingBatch* batch = BatchOfThisThread(repo);
  if (batch == nullptr) {
    return repo->backend->SaveItems(classPath, name, items, count, error);
  }
  if (ObrStatus status = RefuseIfFailed(*batch, error); status != OBR_OK) {
    return status;
  }
  // The copy is made before the batch changes, so that running out of
  // memory leaves the batch as it was.
  PendingBatch::Change change;
  change.items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    change.items.push_back(
        {std::string(items[i].name), std::string(items[i].bytes)});
  }
  Key key{std::string(classPath), std::string(name)};
  auto it = batch->changes.find(key);
  if (it != batch->changes.end()) {
    it->second = std::move(change);
  } else {
    batch->changes.emplace(std::move(key), std::move(change));
  }
  return OBR_OK;
}

ObrStatus StoreDelete(Repository* repo, const std::string& classPath,
                      const std::string& name, std::string* error) {
  PendingBatch* batch = BatchOfThisThread(repo);
  if (batch == nullptr) return repo->backend->Delete(classPath, name, error);
  if (ObrStatus status = RefuseIfFailed(*batch, error); status != OBR_OK) {
    return status;
  }
  Key key(classPath, name);
  auto it = batch->changes.find(key);
  if (it != batch->changes.end()) {
    if (it->second.deleted) return NotFound(classPath, name, error);
    it->second = PendingBatch::Change{true, {}};
    return OBR_OK;
  }
  // Not changed by the batch: as the store holds it now. Should another
  // writer remove it before the commit, the commit's delete finds nothing,
  // which leaves the same store.
  bool exists = false;
  ObrStatus status = repo->backend->Exists(classPath, name, &exists, error);
  if (status != OBR_OK) return status;
  if (!exists) return NotFound(classPath, name, error);
  batch->changes.emplace(std::move(key), PendingBatch::Change{true, {}});
  return OBR_OK;
}

ObrStatus StoreForEach(Repository* repo, const std::string& classPath,
                       const std::function<bool(const StoredObject&)>& visit,
                       std::string* error) {
  PendingBatch* batch = BatchOfThisThread(repo);
  if (batch == nullptr) return repo->backend->ForEach(classPath, visit, error);
  // The backend's objects and the batch's changes of the class, merged in
  // name order (both compare names byte by byte): a changed object is shown
  // as the batch left it, a removed one not at all.
  auto next = batch->changes.lower_bound(Key(classPath, std::string()));
  const auto end = batch->changes.end();
  auto inClass = [&] { return next != end && next->first.first == classPath; };
  bool stopped = false;
  // Shows the batch's changes of names before `name` (all when null); false
  // when the visitor stopped.
  auto showChangesBefore = [&](const std::string* name) {
    for (; inClass() && (name == nullptr || next->first.second < *name);
         ++next) {
      if (!next->second.deleted && !visit(ObjectOf(next->first, next->second))) {
        ++next;
        return false;
      }
    }
    return true;
  };
  ObrStatus status = repo->backend->ForEach(
      classPath,
      [&](const StoredObject& object) {
        if (!showChangesBefore(&object.name)) {
          stopped = true;
          return false;
        }
        if (inClass() && next->first.second == object.name) {
          const PendingBatch::Change& change = (next++)->second;
          if (change.deleted) return true;
          stopped = !visit(ObjectOf(Key(classPath, object.name), change));
          return !stopped;
        }
        stopped = !visit(object);
        return !stopped;
      },
      error);
  if (status != OBR_OK || stopped) return status;
  showChangesBefore(nullptr);
  return OBR_OK;
}

}  // namespace sefta::repo
