// The storage backend of a persistent repository.
//
// A backend keeps objects by (class path, object name); an object is its
// items, each a name and bytes. The repository core calls only this
// interface; every query language lives inside one backend.
#ifndef SEFTA_REPOSITORY_STORAGE_BACKEND_H_
#define SEFTA_REPOSITORY_STORAGE_BACKEND_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "repository/obr.h"

namespace sefta::repo {

struct StoredItem {
  std::string name;
  std::string bytes;
};

struct StoredObject {
  std::string classPath;
  std::string name;
  std::vector<StoredItem> items;
  // Set by ForEach when the items are not those the object was saved with:
  // why (ChecksumFault, stored_checksum.h). Empty when they are, and in a
  // store that keeps no checksums (an old schema opened read-only).
  std::string damage = {};
};

// One item of an object as the repository core hands it to a save: views of
// its name and its stored bytes, valid for the call.
struct ItemBytes {
  std::string_view name;
  std::string_view bytes;
};

// One object of a batch (StorageBackend::WriteBatch): saved whole with its
// `count` items, or, when `deleted`, removed. The views are valid for the
// call.
struct BatchWrite {
  std::string_view classPath;
  std::string_view name;
  bool deleted = false;
  const ItemBytes* items = nullptr;
  size_t count = 0;
};

// One object's entry in the store's change log (StorageBackend::ChangesSince):
// the version of its last save or delete, and whether that was a delete.
struct ObjectChange {
  std::string classPath;
  std::string name;
  int64_t version = 0;
  bool deleted = false;
};

// Receives the items of a loaded object one by one, in the object's item
// order; the views are valid for the call only. A result other than OBR_OK
// ends the load with that result.
using ItemSink =
    std::function<ObrStatus(std::string_view name, std::string_view bytes)>;

// Threads and processes. What the repository core guarantees to a backend:
// - One backend object serves one persistent repository, and the core holds
//   that repository's backend mutex around every call, so the calls on one
//   object never overlap. They may come from any of the host's threads one
//   after another (the library starts no thread of its own), so a backend
//   keeps no state per thread and nothing that only the opening thread may
//   use. Some work is several calls under one hold (a load by name alone:
//   LoadItems, Exists, then LoadItems per class; a delete: Delete per
//   class); no call of the same repository comes in between, but other
//   backends may change the store meanwhile.
// - A batch of saves and deletes (repository/obr_batch.h) is kept by the
//   core until its commit, which is one call of WriteBatch: before it the
//   backend sees only the batch's reads, as ordinary calls.
// - A sink of LoadItems and a visitor of ForEach run on the calling thread,
//   inside the call, with the core's mutex held: the core never calls the
//   backend back from inside them.
// - OpenBackend runs outside every lock of the core, and may run on several
//   threads at once, for different stores or for the same one.
// - The destructor runs when the repository or its project closes, after
//   its last call has returned; no call follows.
// - A call may come with or without the library's global lock held; a
//   backend relies on neither.
// What a backend guarantees in turn, since several backend objects (a
// second open of the same store, other processes, for a server other
// machines) may use one store at the same time:
// - Save, SaveItems and Delete are atomic: every Load, LoadItems and ForEach,
//   of whichever backend, sees the old object whole or the new one whole.
//   One that returned OBR_OK has reached durable storage. WriteBatch is
//   atomic as a whole: a reader sees every object of the batch as it was
//   before or every one as the batch left it, and a crash leaves one or the
//   other.
// - Concurrent writers queue rather than fail; a bounded wait (then a
//   failure) is allowed. Of two saves of one object the later one wins.
// - First opens that create the store's layout at the same time create it
//   once.
// - Whatever backend objects share inside the process (a client library's
//   global state) is safe from several threads.
// - Every save stores the checksum of the object's items with it
//   (stored_checksum.h), and every load verifies it: Load and LoadItems
//   fail with OBR_ERR_FORMAT, the cause in *error, when the items are not
//   those the object was saved with (LoadItems after it has handed them to
//   its sink), and ForEach sets StoredObject::damage. A store of an older
//   schema without checksums is read unverified while it is open read-only,
//   and brought to the current schema by the first read-write open.
// - Every save and delete that changes an object (Save, SaveItems, Delete,
//   each object of WriteBatch; not a delete that found nothing) gives the
//   object a new change version in the same transaction: the store's
//   highest version so far plus one, taken once per transaction, so that
//   the objects of one batch share it. Versions never go down and never
//   come back, across backends, processes and machines: a version that a
//   reader sees committed is higher than every version committed before it,
//   and a writer that commits later takes a higher one. An object keeps its
//   entry after its delete (marked deleted), so a later save gives it a
//   higher version still.
// The two backends here lock themselves as well, so their own tests may
// call one object from several threads; the core does not need that.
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
  // Exists of the object of a class that the caller saves next (the create
  // of a record's save). A backend may begin the save's write transaction
  // here and answer, and load, from inside it; the transaction then lasts
  // to the SaveItems of that object, which commits it, and ends unwritten
  // at EndSave, at a failing load, and at any other call. The default is
  // Exists.
  virtual ObrStatus ExistsForSave(const std::string& classPath,
                                  const std::string& name, bool* exists,
                                  std::string* error) {
    return Exists(classPath, name, exists, error);
  }
  // Ends, unwritten, the transaction that ExistsForSave began, if it is
  // still open: the caller will not save (a failure between the create and
  // the save, a handle released). Nothing else changes; no failure.
  virtual void EndSave() {}
  // Creates or replaces the object whole, atomically and durably.
  virtual ObrStatus Save(const StoredObject& object, std::string* error) = 0;
  // OBR_ERR_NOT_FOUND when there is none.
  virtual ObrStatus Delete(const std::string& classPath,
                           const std::string& name, std::string* error) = 0;
  // Load and Save without the copies: LoadItems hands each item to `sink`
  // as the store holds it (OBR_ERR_NOT_FOUND, and no call of `sink`, when
  // there is no such object); SaveItems stores `count` items like Save. The
  // repository core uses these two; a backend that cannot do better keeps
  // the defaults, which go through Load and Save.
  virtual ObrStatus LoadItems(const std::string& classPath,
                              const std::string& name, const ItemSink& sink,
                              std::string* error);
  virtual ObrStatus SaveItems(std::string_view classPath,
                              std::string_view name, const ItemBytes* items,
                              size_t count, std::string* error);
  // Writes the `count` objects of a batch in one transaction: saved whole or
  // removed, all of them or, on any status but OBR_OK, none. One that
  // returned OBR_OK has reached durable storage. The objects are distinct,
  // in the order of class, then name; removing one that is not there is no
  // failure. OBR_ERR_READONLY while the backend is read-only. The default
  // refuses with OBR_ERR_STATE: a backend that cannot write atomically
  // keeps it.
  virtual ObrStatus WriteBatch(const BatchWrite* writes, size_t count,
                               std::string* error);
  // Makes a read-only store writable.
  virtual ObrStatus SwitchToWrite(std::string* error) = 0;
  // Calls `visit` for every object of `classPath`, in name order; stops
  // early when it returns false.
  virtual ObrStatus ForEach(
      const std::string& classPath,
      const std::function<bool(const StoredObject&)>& visit,
      std::string* error) = 0;
  // Checks, without changing anything, what the store can verify of its own
  // consistency (each backend's header says what that is) and replaces
  // *faults with one line of text per fault found: empty for a sound store.
  // OBR_OK when the check ran to its end, whatever it found; otherwise the
  // status of what kept it from running (memory, a lost server), with the
  // cause in *error. Damage that the store meets while it checks is a fault,
  // not a failure.
  virtual ObrStatus Check(std::vector<std::string>* faults,
                          std::string* error) = 0;

  // Change versions (the guarantees above). *version receives the version
  // of the object's last save or delete, 0 when the store holds no entry
  // for it, and *deleted (when not null) whether that was a delete; with an
  // empty classPath and name, the store's version, the highest of every
  // object (0 for a store without changes yet), and *deleted false. The
  // defaults refuse with OBR_ERR_STATE, as does a store of a schema that
  // keeps no versions (open read-only).
  virtual ObrStatus ChangeVersion(const std::string& classPath,
                                  const std::string& name, int64_t* version,
                                  bool* deleted, std::string* error);
  // Replaces *changes with the entries of every object whose version is
  // above `since`, in version order (then class, then name): each object
  // once, with its last change.
  virtual ObrStatus ChangesSince(int64_t since,
                                 std::vector<ObjectChange>* changes,
                                 std::string* error);
  // A cheap look, without a round trip where the store allows, at whether
  // the store may have changed: *mark is a counter that grows whenever
  // this backend notices a commit since the last call (its own saves, and
  // those of other connections, processes and machines as far as the
  // store tells), and may grow without a change. It never waits. A caller
  // that sees it unchanged need not ask for versions again.
  virtual ObrStatus CommitMark(uint64_t* mark, std::string* error);
};

// Opens the backend that `connectInfo` names, in `mode` (OBR_MODE_*).
ObrStatus OpenBackend(const std::string& connectInfo, uint32_t mode,
                      std::unique_ptr<StorageBackend>* out,
                      std::string* error);

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_STORAGE_BACKEND_H_
