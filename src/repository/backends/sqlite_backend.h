// SqliteBackend: the storage backend of persistent repositories kept in one
// SQLite database file.
//
// Layout (schema version 3, PRAGMA user_version; PRAGMA application_id
// marks the file as ours):
//
//   objects(name TEXT, class TEXT, checksum INTEGER,
//           PRIMARY KEY(name, class)) WITHOUT ROWID
//   items(name TEXT, class TEXT, seq INTEGER, item TEXT, value BLOB,
//         PRIMARY KEY(name, class, seq)) WITHOUT ROWID
//   changes(name TEXT, class TEXT, version INTEGER, deleted INTEGER,
//           PRIMARY KEY(name, class)) WITHOUT ROWID
//   INDEX changes_by_version ON changes(version)
//
// One row per object and one per item, in the object's item order (seq), so
// a record reads back with `sqlite3 file "SELECT value FROM items WHERE
// name='4711_User' AND item='Data'"`. The object's row holds the checksum
// of its items (repository/stored_checksum.h), which every load and listing
// verifies. A save is one transaction: the object's row, a statement per
// item, the trim and the change log's row (fewer when it follows the load
// of its object: SaveItems); a load is one statement,
// whose rows are handed to the caller as SQLite holds them (LoadItems).
//
// The change log holds one row per object that a save or delete has
// changed, with the change version of its last change (storage_backend.h):
// a save or delete takes max(version) + 1 once inside its BEGIN IMMEDIATE,
// which orders it after every writer of the file, and writes its objects'
// rows with it in the same transaction (a write of one object in the
// statement that updates its row, a batch once for all its objects).
//
// A record's save begins its write transaction at its create
// (ExistsForSave), so that the old record is read and loaded inside it and
// the save commits it; any other call ends it unwritten first (OpenSave).
//
// Version 1 had no checksum column, version 2 no change log. A read-only
// open reads such a file as it is, without verifying (version 1) and
// without versions; the first read-write open (or switch to writing) adds
// what is missing, in one transaction, before anything else: the column
// and its checksums, and an empty change log. The rows of objects and
// items stay as they were.
//
// Durability: while a writer has the file open the journal is a WAL with
// synchronous=FULL, so every save that returned OK has reached the disk (WAL
// synced on each commit) and survives a crash of the process or of the
// machine. The last connection to close leaves the file in rollback-journal
// mode, so that a reader who may not write its folder needs no -shm file. Item values of the same size are
// overwritten in place, so a save writes only the pages whose bytes change,
// and a save that changes nothing has nothing to sync. A save or delete is one
// transaction begun with BEGIN IMMEDIATE, so a reader sees the whole old
// object or the whole new one, and writers of several connections, threads
// or processes queue on the database's write lock. Waits for that lock last
// at most 10 s (busy timeout) before the call fails.
//
// Trust: a file may come from anyone. An open refuses one whose schema holds
// anything but the tables and the index above (ANALYZE's statistics aside): a
// trigger, view, index or table of its own could change what a save stores
// or a load reads. The change log's index is the store's own. The connection runs in defensive mode with
// trusted_schema off, and with triggers and views off, against a schema
// changed after the open.
//
// Files: a new database file is made readable and writable by its owner
// alone (os/file_mode.h), and SQLite's -wal, -shm and -journal files take
// its mode.
//
// Threading: one SQLite connection per backend, guarded by the backend's own
// mutex; every member may be called from any thread.
//
// Status mapping of SQLite failures: read-only database OBR_ERR_READONLY,
// memory OBR_ERR_MEMORY, a value too big for SQLite OBR_ERR_PARAM, a file
// that is not a store of ours or of a newer schema OBR_ERR_FORMAT, every
// other failure OBR_ERR_IO. The error text then holds SQLite's own message.
#ifndef SEFTA_REPOSITORY_BACKENDS_SQLITE_BACKEND_H_
#define SEFTA_REPOSITORY_BACKENDS_SQLITE_BACKEND_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

#include "repository/storage_backend.h"

namespace sefta::repo {

// The schema version this build writes and reads; it reads versions 1 and 2
// too.
// A file with a higher version is refused, so an older library never
// rewrites a newer layout.
inline constexpr int kSqliteSchemaVersion = 3;
// PRAGMA application_id of our files: "SEFT".
inline constexpr int32_t kSqliteApplicationId = 0x53454654;
// How long a call waits for another connection's write lock.
inline constexpr int kSqliteBusyTimeoutMs = 10000;

class SqliteConnection;

class SqliteBackend final : public StorageBackend {
 public:
  // Opens the database file at `path`. OBR_MODE_READWRITE opens it
  // read-write, creating the file and the schema when missing, and fails
  // when the file cannot be written. OBR_MODE_READONLY opens an existing
  // store read-only; a missing file or one without our schema fails.
  // A path that names no lasting file as SQLite reads it is refused with
  // OBR_ERR_PARAM: the empty text (a temporary database), ":memory:", and
  // every text that begins with "file:" in any case (an SQLite URI, which
  // may ask for memory). On failure *out is left empty and *error says why.
  static ObrStatus Open(const std::string& path, uint32_t mode,
                        std::unique_ptr<StorageBackend>* out,
                        std::string* error);

  ~SqliteBackend() override;

  ObrStatus Load(const std::string& classPath, const std::string& name,
                 StoredObject* out, std::string* error) override;
  // For an object of a class, reads the object whole and keeps it for a
  // LoadItems of it that comes next (FoundObject).
  ObrStatus Exists(const std::string& classPath, const std::string& name,
                   bool* exists, std::string* error) override;
  // Begins the save's write transaction (BEGIN IMMEDIATE, without waiting
  // for another writer: when one holds the lock, the question is asked as
  // by Exists and the save begins its own transaction later) and answers
  // from inside it; the object read there is the one the save's load and
  // the save itself see (OpenSave).
  ObrStatus ExistsForSave(const std::string& classPath,
                          const std::string& name, bool* exists,
                          std::string* error) override;
  void EndSave() override;
  // OBR_ERR_READONLY while the backend is read-only.
  ObrStatus Save(const StoredObject& object, std::string* error) override;
  // The sink runs while the backend's mutex is held and must not call this
  // backend; its views point into SQLite's row.
  ObrStatus LoadItems(const std::string& classPath, const std::string& name,
                      const ItemSink& sink, std::string* error) override;
  // Binds the views as they are, without a copy. Right after the load that
  // took the rows Exists kept, writes only the items that changed since,
  // while the object's row still holds the checksum they were read with
  // (PutKnownRows); otherwise the object whole.
  ObrStatus SaveItems(std::string_view classPath, std::string_view name,
                      const ItemBytes* items, size_t count,
                      std::string* error) override;
  ObrStatus Delete(const std::string& classPath, const std::string& name,
                   std::string* error) override;
  // One BEGIN IMMEDIATE ... COMMIT of every object's statements, as Save
  // and Delete run them: one sync of the log for the whole batch. Other
  // writers of the file wait for it as for any save.
  ObrStatus WriteBatch(const BatchWrite* writes, size_t count,
                       std::string* error) override;
  // Reopens a read-only backend read-write (the file must still exist). On
  // failure the read-only connection stays in use.
  ObrStatus SwitchToWrite(std::string* error) override;
  // Reads one consistent snapshot while it visits. `visit` runs while the
  // backend's mutex is held and must not call this backend.
  ObrStatus ForEach(const std::string& classPath,
                    const std::function<bool(const StoredObject&)>& visit,
                    std::string* error) override;
  // SQLite's PRAGMA integrity_check of the whole file (each line of its
  // messages is a fault; it stops after 100 errors), then that every item
  // row belongs to an object row. A page that SQLite finds damaged on the
  // way is a fault too. Runs on the backend's connection, read-only mode
  // included.
  ObrStatus Check(std::vector<std::string>* faults,
                  std::string* error) override;
  // The change log's rows; OBR_ERR_STATE for a file of version 1 or 2 open
  // read-only.
  ObrStatus ChangeVersion(const std::string& classPath,
                          const std::string& name, int64_t* version,
                          bool* deleted, std::string* error) override;
  ObrStatus ChangesSince(int64_t since, std::vector<ObjectChange>* changes,
                         std::string* error) override;
  // PRAGMA data_version, which changes when another connection has
  // committed to the file, and this backend's own commits. No file is
  // read; a store of any version answers.
  ObrStatus CommitMark(uint64_t* mark, std::string* error) override;

 private:
  SqliteBackend(std::string path, std::unique_ptr<SqliteConnection> connection);

  // The object that Exists found in a class, read whole by the load's own
  // statement in the same read: a save of an existing record asks whether
  // it exists and then loads it at once, and that load takes these rows
  // instead of a second read of the store. The rows are those of a snapshot
  // a moment older than a new read would take, which no caller can tell
  // apart (the two reads were never one snapshot). Every other call on the
  // backend forgets them first. Guarded by mutex_.
  struct FoundObject {
    bool held = false;
    std::string classPath;
    std::string name;
    std::vector<StoredItem> items;
    bool haveStored = false;
    int64_t stored = 0;
  };
  // Reads the object whole into found_, under mutex_; false (and nothing
  // held) when it is not there or anything fails, for the caller to ask
  // the plain question instead.
  bool ReadFoundObject(const std::string& classPath, const std::string& name);
  ObrStatus LoadItemsLocked(const std::string& classPath,
                            const std::string& name, const ItemSink& sink,
                            std::string* error);
  // Exists under mutex_, for Exists and ExistsForSave.
  ObrStatus ExistsLocked(const std::string& classPath, const std::string& name,
                         bool* exists, std::string* error);
  // The write transaction that ExistsForSave began for the save of one
  // object, open on the connection between calls: the write lock is held
  // from the read of the old object to the save's commit, so the save
  // needs no read transaction of its own and the rows it read stay those
  // of the store. Only the calls of that save go on inside it (the
  // any-class question of the create, the load of the object, its
  // SaveItems); every other call, a failing one of those, EndSave and the
  // destructor roll it back first (EndOpenSave). Guarded by mutex_.
  struct OpenSave {
    bool open = false;
    std::string classPath;
    std::string name;
  };
  bool SaveIsOpenFor(std::string_view classPath, std::string_view name) const {
    return openSave_.open && openSave_.classPath == classPath &&
           openSave_.name == name;
  }
  void EndOpenSave();
  void ForgetFoundObject() {
    found_ = FoundObject();
    loaded_ = FoundObject();
  }

  const std::string path_;
  mutable std::mutex mutex_;
  std::unique_ptr<SqliteConnection> connection_;
  // CommitMark's counts, under mutex_: the commits of this backend, those
  // of other connections it has noticed, and the data_version it last read
  // (-1 before the first).
  uint64_t commits_ = 0;
  uint64_t noticed_ = 0;
  int64_t lastDataVersion_ = -1;
  FoundObject found_;
  // The rows of found_ once a load has taken them, for a save of the same
  // object as the next call (SaveItems), which then writes only what
  // changed since; forgotten as found_ is.
  FoundObject loaded_;
  OpenSave openSave_;
};

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_BACKENDS_SQLITE_BACKEND_H_
