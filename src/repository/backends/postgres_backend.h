// PostgresBackend: the storage backend of persistent repositories kept on a
// PostgreSQL server, so that many host programs on many machines share one
// store. It is chosen by a connection text that is a libpq URI
// ("postgresql://..." or "postgres://...", the scheme in any case) or
// libpq's key/value words ("host=... dbname=..."), as connect_text.h reads
// them.
//
// Layout (schema version 3, in the connection's current schema, which the
// URI may pick with options=-csearch_path%3Dname):
//
//   sefta_meta(key TEXT PRIMARY KEY, value TEXT)
//       ('application', 'sefta'), ('schema_version', '3')
//   sefta_objects(name TEXT, class TEXT, checksum BIGINT,
//                 PRIMARY KEY(name, class))
//   sefta_items(name TEXT, class TEXT, seq INTEGER, item TEXT, value BYTEA,
//               PRIMARY KEY(name, class, seq))
//   sefta_changes(name TEXT, class TEXT, version BIGINT, deleted BOOLEAN,
//                 PRIMARY KEY(name, class)), INDEX ON (version)
//
// the same rows as the SQLite backend's, so a record reads back with
// `psql -c "SELECT value FROM sefta_items WHERE name='4711_User' AND
// item='Data'"`. Texts compare byte by byte (COLLATE "C"), so the name
// order is SQLite's. The object's row holds the checksum of its items
// (repository/stored_checksum.h), which every load and listing verifies.
// The schema is made by the first read-write open, under an advisory lock
// so that concurrent first opens do not race; a store of a higher schema
// version is refused. A store of version 1 (no checksum column) is read
// unverified by a read-only session, one of version 1 or 2 (no change log)
// without versions; a read-write open, or the switch to writing, first
// upgrades it under the same lock, in one transaction, leaving the rows of
// objects and items as they are.
//
// Change versions (storage_backend.h): every write transaction notes the
// objects it changes in sefta_changes as pending (a version below 0 that
// keeps the former one), and at its end,
// under an advisory lock (kPostgresChangesLockKey) that it keeps to its
// commit, gives them the store's highest version plus one and sends
// NOTIFY sefta_changes, which the server delivers to every listening
// session at the commit. Writers of different objects still run side by
// side; only their ends queue, one commit at a time.
//
// Statements: every one is prepared on the connection and its values bound
// as binary parameters; no caller text becomes SQL. A save is one READ
// COMMITTED transaction, sent in one round trip (libpq's pipeline mode): an
// upsert of the object row (INSERT ... ON CONFLICT ... DO UPDATE, which also
// locks it, so writers of one object queue there), an upsert per item and
// the trim of items beyond the new count. A delete removes the object row,
// then its items, in one transaction and one round trip. A load or a
// listing is one statement, which reads one snapshot: a reader sees the old
// object whole or the new one. Serialization failures and deadlocks are
// retried up to kPostgresMaxTries times.
//
// Connection loss: a call that finds the connection gone reconnects once
// (PQreset) and runs once more; when that fails too it gives OBR_ERR_IO with
// a message that names the cause. An uncommitted transaction of a lost
// connection is rolled back by the server, so nothing half-written remains;
// a save whose commit was in doubt is written again (it replaces the object
// whole), and a delete whose commit was in doubt counts as done when the
// object is gone. Later calls reconnect again, so the backend works once
// the server is back, without being reopened. A write that a read-only
// server refuses (a standby, which a connection text with several hosts
// reaches while the primary is away) is tried once more on a new
// connection, which walks the hosts from the first again; a text with
// target_session_attrs=read-write never lands on a standby at all
// (docs/postgresql.md, "Failover").
//
// Secrets: the backend keeps only the masked connection text. Every text of
// libpq or the server that an error repeats, at the connect, a reconnect or
// a statement, has each password of the connection hidden, whole and in
// pieces (connect_info.h); the passwords are asked from libpq (PQconninfo)
// when a message is made, so the backend holds no copy of them.
// Authentication is libpq's own: a password in the URI, a password file,
// PGPASSWORD, peer or trust.
//
// Threading: one connection per backend, guarded by the backend's own
// mutex; every member may be called from any thread.
//
// Status mapping: a lost or refused connection and every other server
// failure OBR_ERR_IO; a write on a read-only backend or a read-only server
// transaction OBR_ERR_READONLY; a server out of memory OBR_ERR_MEMORY; a
// value the server refuses (a text that is not valid in the database's
// encoding, a zero byte in a text) OBR_ERR_PARAM; a database that holds no
// store, another program's tables or a newer schema OBR_ERR_FORMAT. The
// error text then holds the server's message and its SQLSTATE.
#ifndef SEFTA_REPOSITORY_BACKENDS_POSTGRES_BACKEND_H_
#define SEFTA_REPOSITORY_BACKENDS_POSTGRES_BACKEND_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "repository/storage_backend.h"

namespace sefta::repo {

// The schema version this build writes and reads; it reads versions 1 and 2
// too.
inline constexpr int kPostgresSchemaVersion = 3;
// Tries of one call that meets serialization failures or deadlocks.
inline constexpr int kPostgresMaxTries = 8;
// The key of the advisory lock that first opens take (the bytes "SEFTA").
inline constexpr int64_t kPostgresSchemaLockKey = 0x5345465441;
// The key of the lock that ends every write transaction while it gives its
// objects their change versions (the bytes "SEFTACHG"; written into the
// statement's text as 6000279406227179591).
inline constexpr int64_t kPostgresChangesLockKey = 0x5345465441434847;
// Seconds a connection attempt waits when neither the URI nor the
// environment (PGCONNECT_TIMEOUT) says otherwise.
inline constexpr int kPostgresConnectTimeoutSeconds = 10;
// The statements of a batch sent before its client reads the server's
// answers: a few kilobytes of answers, which the socket buffers of both
// sides hold while the client is still sending.
inline constexpr size_t kPostgresBatchStepsPerSync = 256;

class PgSession;

class PostgresBackend final : public StorageBackend {
 public:
  // Connects with the libpq connection text `connectInfo` (a URI with its
  // scheme in lower case, or key/value words).
  // OBR_MODE_READWRITE creates the schema when the database has none;
  // OBR_MODE_READONLY needs an existing store and refuses writes with
  // OBR_ERR_READONLY until SwitchToWrite. On failure *out is left empty and
  // *error says why, without the password.
  static ObrStatus Open(const std::string& connectInfo, uint32_t mode,
                        std::unique_ptr<StorageBackend>* out,
                        std::string* error);

  ~PostgresBackend() override;

  ObrStatus Load(const std::string& classPath, const std::string& name,
                 StoredObject* out, std::string* error) override;
  // Hands the items to the sink from the statement's result, then checks
  // them against the object's checksum.
  ObrStatus LoadItems(const std::string& classPath, const std::string& name,
                      const ItemSink& sink, std::string* error) override;
  ObrStatus Exists(const std::string& classPath, const std::string& name,
                   bool* exists, std::string* error) override;
  ObrStatus Save(const StoredObject& object, std::string* error) override;
  ObrStatus Delete(const std::string& classPath, const std::string& name,
                   std::string* error) override;
  // One READ COMMITTED transaction of every object's statements, as Save
  // and Delete send them, pipelined (kPostgresBatchStepsPerSync); retried
  // whole after a lost connection or a serialization failure, as a save.
  ObrStatus WriteBatch(const BatchWrite* writes, size_t count,
                       std::string* error) override;
  // Makes a read-only backend writable; the store exists already.
  ObrStatus SwitchToWrite(std::string* error) override;
  // Streams one snapshot row by row, so that a large store never sits in
  // memory whole. `visit` runs while the backend's mutex is held and must
  // not call this backend. A connection lost before the first object was
  // visited is retried; one lost later gives OBR_ERR_IO.
  ObrStatus ForEach(const std::string& classPath,
                    const std::function<bool(const StoredObject&)>& visit,
                    std::string* error) override;
  // What a client can verify of a store on a server, whose own storage the
  // server keeps sound: that the connection's current schema holds the
  // three tables, that sefta_meta names a sefta store of a schema version
  // this build reads, and that every item row belongs to an object row. One
  // snapshot; a lost connection is retried once, as every call.
  ObrStatus Check(std::vector<std::string>* faults,
                  std::string* error) override;
  // The rows of sefta_changes; OBR_ERR_STATE for a session of a store of
  // version 1 or 2 (read-only).
  ObrStatus ChangeVersion(const std::string& classPath,
                          const std::string& name, int64_t* version,
                          bool* deleted, std::string* error) override;
  ObrStatus ChangesSince(int64_t since, std::vector<ObjectChange>* changes,
                         std::string* error) override;
  // The notifications of the channel "sefta_changes" that the session has
  // received: the first call LISTENs (a round trip, again after a
  // reconnect, which also counts as a change); later calls only read what
  // the socket holds. Every other call frees the notifications libpq has
  // read meanwhile, counting them, so that a session that stops asking
  // keeps none.
  ObrStatus CommitMark(uint64_t* mark, std::string* error) override;

 private:
  PostgresBackend(std::unique_ptr<PgSession> session, bool writable);

  mutable std::mutex mutex_;
  std::unique_ptr<PgSession> session_;
  bool writable_;
};

}  // namespace sefta::repo

#endif  // SEFTA_REPOSITORY_BACKENDS_POSTGRES_BACKEND_H_
