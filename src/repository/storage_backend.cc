// The default LoadItems and SaveItems of a storage backend: through Load
// and Save, with the copies those make; the default WriteBatch, which
// refuses; and the change versions of a store that keeps none.
#include "repository/storage_backend.h"

namespace sefta::repo {

// Load finishes before the first call of `sink`, so a missing object or a failed load hands over
// no item at all.
ObrStatus StorageBackend::LoadItems(const std::string& classPath,
                                    const std::string& name,
                                    const ItemSink& sink, std::string* error) {
  StoredObject stored;
  ObrStatus status = Load(classPath, name, &stored, error);
  if (status != OBR_OK) return status;
  for (const StoredItem& item : stored.items) {
    // The views point into `stored` and end with this function; a sink that keeps an item must
    // copy it.
    status = sink(item.name, item.bytes);
    // The sink's own status goes back unchanged and the remaining items are skipped; *error is not
    // set here.
    if (status != OBR_OK) return status;
  }
  return OBR_OK;
}

ObrStatus StorageBackend::SaveItems(std::string_view classPath,
                                    std::string_view name,
                                    const ItemBytes* items, size_t count,
                                    std::string* error) {
  StoredObject stored;
  stored.classPath.assign(classPath);
  stored.name.assign(name);
  stored.items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // StoredObject owns its strings, so each view is copied. With `count` 0 `items` is never read
    // and an object without items is saved.
    stored.items.push_back(
        {std::string(items[i].name), std::string(items[i].bytes)});
  }
  return Save(stored, error);
}

// Refuses even an empty batch. Looping over Save and Delete would be atomic per object only: a
// failure at the third of five writes would leave two stored.
ObrStatus StorageBackend::WriteBatch(const BatchWrite* writes, size_t count,
                                     std::string* error) {
  (void)writes;
  (void)count;
  if (error != nullptr) *error = "this store does not write batches";
  return OBR_ERR_STATE;
}

namespace {

ObrStatus NoVersions(std::string* error) {
  if (error != nullptr) *error = "this store keeps no change versions";
  return OBR_ERR_STATE;
}

}  // namespace

ObrStatus StorageBackend::ChangeVersion(const std::string& classPath,
                                        const std::string& name,
                                        int64_t* version, bool* deleted,
                                        std::string* error) {
  (void)classPath;
  (void)name;
  (void)version;
  (void)deleted;
  // *version and *deleted stay as the caller set them, so only the status tells this from version
  // 0, no entry.
  return NoVersions(error);
}

ObrStatus StorageBackend::ChangesSince(int64_t since,
                                       std::vector<ObjectChange>* changes,
                                       std::string* error) {
  (void)since;
  (void)changes;
  // *changes is not cleared on this path.
  return NoVersions(error);
}

ObrStatus StorageBackend::CommitMark(uint64_t* mark, std::string* error) {
  (void)mark;
  return NoVersions(error);
}

}  // namespace sefta::repo
