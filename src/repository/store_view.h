// The store of a persistent repository as the calling thread sees it: the
// backend's, with the writes of the thread's open batch over it.
//
// A batch (obr_batch.h) belongs to the thread that began it. Its saves and
// deletes are not written when they are made: the repository keeps, for
// each object the batch changed, its last state (the items of its last
// save, or removed), and writes them all at the commit in one call of the
// backend (StorageBackend::WriteBatch), so they reach the store together
// or not at all. Until then the batch's thread reads its own writes: every
// lookup, load and listing of that thread answers from the batch first and
// from the backend for everything else. Other threads use the repository
// as without a batch, and see its writes only once they are committed.
//
// Every function here is called with the repository's backendMutex held,
// which also guards the batch.
#ifndef SEFTA_REPOSITORY_STORE_VIEW_H_
#define SEFTA_REPOSITORY_STORE_VIEW_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "repository/obr.h"
#include "repository/storage_backend.h"

namespace sefta::repo {

struct Repository;

// The writes of an open batch that are not in the store yet.
struct PendingBatch {
  struct Change {
    bool deleted = false;
    std::vector<StoredItem> items;  // of the last save
  };
  std::thread::id owner;
  // An earlier save or delete of the batch failed: the commit writes
  // nothing and says why.
  bool failed = false;
  std::string failure;
  // Keyed by (class path, name): the order WriteBatch takes, and one
  // class's objects in name order, as a listing wants them.
  std::map<std::pair<std::string, std::string>, Change, std::less<>> changes;
};

// The batch of the calling thread on `repo`, or null.
PendingBatch* BatchOfThisThread(Repository* repo);

// The StorageBackend calls of the same names, through the calling thread's
// batch when it has one; their results and errors are the backend's. In a
// batch that has failed, a save or delete is refused with OBR_ERR_STATE.
ObrStatus StoreExists(Repository* repo, const std::string& classPath,
                      const std::string& name, bool* exists,
                      std::string* error);
// StoreExists of an object the caller saves next (StorageBackend::
// ExistsForSave) when the calling thread has no batch; *began says whether
// the backend was asked so, and then its EndSave is owed unless a save
// follows.
ObrStatus StoreExistsForSave(Repository* repo, const std::string& classPath,
                             const std::string& name, bool* exists,
                             bool* began, std::string* error);
ObrStatus StoreLoadItems(Repository* repo, const std::string& classPath,
                         const std::string& name, const ItemSink& sink,
                         std::string* error);
ObrStatus StoreSaveItems(Repository* repo, std::string_view classPath,
                         std::string_view name, const ItemBytes* items,
                         size_t count, std::string* error);
ObrStatus StoreDelete(Repository* repo, const std::string& classPath,
                      const std::string& name, std::string* error);
ObrStatus StoreForEach(Repository* repo, const std::string& classPath,
                       const std::function<bool(const StoredObject&)>& visit,
                       std::string* error);

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_STORE_VIEW_H_
