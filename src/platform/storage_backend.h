// The storage backend of a persistent repository.
//
// A backend keeps objects by (class path, object name); an object is its
// items, each a name and bytes. The repository core calls only this
// interface; every query language lives inside one backend.
#ifndef SEFTA_PLATFORM_STORAGE_BACKEND_H_
#define SEFTA_PLATFORM_STORAGE_BACKEND_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/obr.h"

namespace sefta::repo {

struct StoredItem {
  std::string name;
  std::string bytes;
};

struct StoredObject {
  std::string classPath;
  std::string name;
  std::vector<StoredItem> items;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Loads an object; OBR_ERR_NOT_FOUND when there is none.
  virtual ObrStatus Load(const std::string& classPath,
                         const std::string& name, StoredObject* out,
                         std::string* error) = 0;
  // Whether an object exists (any class when classPath is empty).
  virtual ObrStatus Exists(const std::string& classPath,
                           const std::string& name, bool* exists,
                           std::string* error) = 0;
  // Creates or replaces the object whole, atomically and durably.
  virtual ObrStatus Save(const StoredObject& object, std::string* error) = 0;
  // OBR_ERR_NOT_FOUND when there is none.
  virtual ObrStatus Delete(const std::string& classPath,
                           const std::string& name, std::string* error) = 0;
  // Makes a read-only store writable.
  virtual ObrStatus SwitchToWrite(std::string* error) = 0;
  // Calls `visit` for every object of `classPath`, in name order; stops
  // early when it returns false.
  virtual ObrStatus ForEach(
      const std::string& classPath,
      const std::function<bool(const StoredObject&)>& visit,
      std::string* error) = 0;
};

// Opens the backend that `connectInfo` names, in `mode` (OBR_MODE_*).
ObrStatus OpenBackend(const std::string& connectInfo, uint32_t mode,
                      std::unique_ptr<StorageBackend>* out,
                      std::string* error);

}  // namespace sefta::repo

#endif  // SEFTA_PLATFORM_STORAGE_BACKEND_H_
