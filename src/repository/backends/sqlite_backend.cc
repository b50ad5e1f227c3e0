#include "repository/backends/sqlite_backend.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "os/file_mode.h"
#include "repository/stored_checksum.h"

namespace sefta::repo {

namespace {

// Every statement the backend runs. All SQL of the repository is here; the
// values are always bound, never written into the text.
//
// Keys lead with the name: a load by class and name and the "any object of
// this name" check of the repository both use the primary keys, with no
// index beside them, and a load is one join on two key lookups.
enum Sql : int {
  kBegin,
  kCommit,
  kRollback,
  kInsertObject,
  kUpdateObject,
  kUpdateItem,
  kInsertItem,
  kTrimItems,
  kDeleteObject,
  kDeleteItems,
  kLoad,
  kExistsInClass,
  kExistsAnyClass,
  kForEach,
  kNextVersion,
  kNoteChange,
  kInsertChange,
  kObjectVersion,
  kStoreVersion,
  kChangesSince,
  kDataVersion,
  kSqlCount
};

// In every statement ?1 is the class and ?2 the name.
constexpr const char* kSqlText[kSqlCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // ?3 is the checksum of the object's items; a save that changes
    // nothing leaves the row, and its page, untouched.
    "INSERT INTO objects(name, class, checksum) VALUES(?2, ?1, ?3) "
    "ON CONFLICT(name, class) DO UPDATE SET checksum = excluded.checksum "
    "WHERE checksum IS NOT excluded.checksum",
    // The checksum of an object whose rows the save knows: ?4 is the
    // checksum they were read with, so the update finds the row only while
    // it is as read.
    "UPDATE objects SET checksum = ?3 "
    "WHERE name = ?2 AND class = ?1 AND checksum = ?4",
    // An update of the row in place rather than INSERT OR REPLACE: a value
    // of the same size is overwritten where it lies, and SQLite then
    // writes only the pages whose bytes change (none when the item is
    // unchanged), where a replace deletes the row and writes it anew. The
    // insert follows only when no row was there.
    "UPDATE items SET item = ?4, value = ?5 "
    "WHERE name = ?2 AND class = ?1 AND seq = ?3",
    "INSERT INTO items(name, class, seq, item, value) "
    "VALUES(?2, ?1, ?3, ?4, ?5)",
    "DELETE FROM items WHERE name = ?2 AND class = ?1 AND seq >= ?3",
    "DELETE FROM objects WHERE name = ?2 AND class = ?1",
    "DELETE FROM items WHERE name = ?2 AND class = ?1",
    "SELECT i.item, i.value, o.checksum FROM objects o LEFT JOIN items i "
    "ON i.name = o.name AND i.class = o.class "
    "WHERE o.name = ?2 AND o.class = ?1 ORDER BY i.seq",
    "SELECT 1 FROM objects WHERE name = ?2 AND class = ?1",
    "SELECT 1 FROM objects WHERE name = ?2 LIMIT 1",
    "SELECT o.name, i.item, i.value, o.checksum FROM objects o "
    "LEFT JOIN items i ON i.name = o.name AND i.class = o.class "
    "WHERE o.class = ?1 ORDER BY o.name, i.seq",
    // The change versions (changes_by_version answers the highest and the
    // range). A write takes its version once, inside its BEGIN IMMEDIATE,
    // which no other writer of the file shares.
    "SELECT coalesce(max(version), 0) + 1 FROM changes",
    // The change of an object: ?3 the version, or NULL for the next one
    // (the transaction's only change, whose version the statement takes
    // itself rather than a statement of its own), ?4 1 for a delete. An
    // update of the row where it is, and an insert only when there is
    // none (the write lock is held): one lookup of the row where an
    // upsert makes two.
    "UPDATE changes SET version = coalesce(?3, "
    "(SELECT coalesce(max(version), 0) + 1 FROM changes)), deleted = ?4 "
    "WHERE name = ?2 AND class = ?1",
    "INSERT INTO changes(name, class, version, deleted) VALUES(?2, ?1, "
    "coalesce(?3, (SELECT coalesce(max(version), 0) + 1 FROM changes)), ?4)",
    "SELECT version, deleted FROM changes WHERE name = ?2 AND class = ?1",
    "SELECT coalesce(max(version), 0) FROM changes",
    "SELECT class, name, version, deleted FROM changes WHERE version > ?3 "
    "ORDER BY version, class, name",
    // Changes whenever another connection has committed to the file: a
    // read of the connection's own page cache state, no table is read.
    "PRAGMA data_version",
};

// The statements that differ in a store of version 1, whose objects carry
// no checksum. Such a store is open read-only (a read-write open brings it
// to the current version first), so its saves never run.
constexpr struct {
  Sql sql;
  const char* text;
} kVersion1Sql[] = {
    {kInsertObject,
     "INSERT OR IGNORE INTO objects(name, class) VALUES(?2, ?1)"},
    // Without checksums no save knows an object's rows (PutKnownRows).
    {kUpdateObject, "SELECT ?1, ?2, ?3, ?4 WHERE 0"},
    {kLoad,
     "SELECT i.item, i.value, NULL FROM objects o LEFT JOIN items i "
     "ON i.name = o.name AND i.class = o.class "
     "WHERE o.name = ?2 AND o.class = ?1 ORDER BY i.seq"},
    {kForEach,
     "SELECT o.name, i.item, i.value, NULL FROM objects o "
     "LEFT JOIN items i ON i.name = o.name AND i.class = o.class "
     "WHERE o.class = ?1 ORDER BY o.name, i.seq"},
};

// The statements on the change versions, which a store before version 3
// has no table for: such a store is open read-only and keeps no versions
// (ChangeVersion refuses before it would run one), so they are prepared as
// a constant.
constexpr Sql kChangesSql[] = {kNextVersion,   kNoteChange,   kInsertChange,
                               kObjectVersion, kStoreVersion, kChangesSince};

// The text of `sql` for a store of `version`.
const char* SqlText(Sql sql, int version) {
  if (version == 1) {
    for (const auto& old : kVersion1Sql) {
      if (old.sql == sql) return old.text;
    }
  }
  if (version < 3) {
    for (Sql changes : kChangesSql) {
      if (changes == sql) return "SELECT 0";
    }
  }
  return kSqlText[sql];
}

// The tables. SQLite keeps each statement's text in sqlite_master as it
// was given, and an open compares the file's schema with these texts.
// Version 2 added the objects' checksum: the text of its table is the one
// that SQLite makes of version 1's when it adds the column (ALTER TABLE
// puts a new column before the table's constraints), so that a file
// created at version 2 and one brought there from version 1 hold the same.
constexpr std::string_view kObjectsTableSql =
    "CREATE TABLE objects("
    " name TEXT NOT NULL, class TEXT NOT NULL, checksum INTEGER,"
    " PRIMARY KEY(name, class)) WITHOUT ROWID";
constexpr std::string_view kVersion1ObjectsTableSql =
    "CREATE TABLE objects("
    " name TEXT NOT NULL, class TEXT NOT NULL,"
    " PRIMARY KEY(name, class)) WITHOUT ROWID";
constexpr const char* kAddChecksumSql =
    "ALTER TABLE objects ADD COLUMN checksum INTEGER";
constexpr std::string_view kItemsTableSql =
    "CREATE TABLE items("
    " name TEXT NOT NULL, class TEXT NOT NULL, seq INTEGER NOT NULL,"
    " item TEXT NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(name, class, seq)) WITHOUT ROWID";

// Version 3 added the change log: one row per object that a save or
// delete has changed since, with the version of its last change.
constexpr std::string_view kChangesTableSql =
    "CREATE TABLE changes("
    " name TEXT NOT NULL, class TEXT NOT NULL, version INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL,"
    " PRIMARY KEY(name, class)) WITHOUT ROWID";
constexpr std::string_view kChangesIndexSql =
    "CREATE INDEX changes_by_version ON changes(version)";

// The change log of version 3, as a new file and an upgrade create it.
std::string CreateChangesSql() {
  return std::string(kChangesTableSql) + ";" + std::string(kChangesIndexSql) +
         ";";
}

// The schema of the current version, created in one transaction with the
// version and the application id.
std::string CreateSchemaSql() {
  return std::string(kObjectsTableSql) + ";" + std::string(kItemsTableSql) +
         ";" + CreateChangesSql() + "PRAGMA user_version = " + std::to_string(kSqliteSchemaVersion) +
         ";PRAGMA application_id = " + std::to_string(kSqliteApplicationId) +
         ";";
}

// Tables that SQLite itself makes in a file when someone runs ANALYZE; they
// steer the query planner only, never what a statement reads or writes.
bool IsStatisticsTable(std::string_view type, std::string_view name) {
  return type == "table" && (name == "sqlite_stat1" || name == "sqlite_stat4");
}

// How many schema objects a refusal names before it counts the rest.
constexpr int kForeignObjectsNamed = 3;

// Why `path` names no database file that outlives the connection, as SQLite
// would read it; empty when it is a plain path. SQLite opens a temporary
// database for an empty name and a memory one for ":memory:", and reads a
// name that begins with "file:" as a URI even without SQLITE_OPEN_URI when
// it is built with SQLITE_USE_URI, as Debian's is; such a URI may ask for
// memory (mode=memory) or another file. Saves there would be acknowledged
// and gone at close.
std::string WhyNotAPlainPath(const std::string& path) {
  if (path.empty()) {
    return "the database path is empty (SQLite would open a temporary "
           "database, gone at close)";
  }
  if (path.find('\0') != std::string::npos) {
    return "the database path holds a zero byte";
  }
  if (path == ":memory:") {
    return "':memory:' names an in-memory database, gone at close; give the "
           "path of a database file";
  }
  constexpr std::string_view kUriScheme = "file:";
  if (path.size() >= kUriScheme.size() &&
      std::equal(kUriScheme.begin(), kUriScheme.end(), path.begin(),
                 [](char scheme, char c) {
                   return scheme ==
                          std::tolower(static_cast<unsigned char>(c));
                 })) {
    return "'" + path +
           "' is an SQLite URI file name, which the store does not read (it "
           "may name a database in memory); give the plain path of the "
           "database file";
  }
  return std::string();
}

ObrStatus StatusOf(int code) {
  switch (code & 0xFF) {
    case SQLITE_READONLY:
      return OBR_ERR_READONLY;
    case SQLITE_NOMEM:
      return OBR_ERR_MEMORY;
    case SQLITE_TOOBIG:
      return OBR_ERR_PARAM;
    case SQLITE_NOTADB:
      return OBR_ERR_FORMAT;
    default:
      return OBR_ERR_IO;
  }
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// "<what>: <SQLite's message> (SQLite code <code>)".
std::string Describe(const std::string& what, const char* message, int code) {
  return what + ": " + message + " (SQLite code " + std::to_string(code) + ")";
}

// Resets and unbinds a statement when the call is over, so that it holds
// neither a read snapshot nor a pointer into the caller's strings.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

int BindText(sqlite3_stmt* statement, int index, std::string_view text) {
  // A null pointer would bind NULL; an empty text stays an empty text.
  return sqlite3_bind_text64(statement, index,
                             text.data() != nullptr ? text.data() : "",
                             text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Never a null pointer, so an empty value is stored as an empty blob, not as
// NULL.
int BindBlob(sqlite3_stmt* statement, int index, std::string_view bytes) {
  return sqlite3_bind_blob64(statement, index,
                             bytes.data() != nullptr ? bytes.data() : "",
                             bytes.size(), SQLITE_STATIC);
}

// The text or blob of a column as SQLite holds it, valid until the next
// step or reset of the statement.
std::string_view ColumnView(sqlite3_stmt* statement, int column, bool text) {
  const void* data = text ? static_cast<const void*>(
                                sqlite3_column_text(statement, column))
                          : sqlite3_column_blob(statement, column);
  // The size is asked after the pointer, as SQLite documents.
  int size = sqlite3_column_bytes(statement, column);
  if (data == nullptr) return std::string_view();
  return std::string_view(static_cast<const char*>(data),
                          static_cast<size_t>(size));
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  int size = sqlite3_column_bytes(statement, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(size));
}

std::string ColumnBlob(sqlite3_stmt* statement, int column) {
  const void* blob = sqlite3_column_blob(statement, column);
  int size = sqlite3_column_bytes(statement, column);
  if (blob == nullptr) return std::string();
  return std::string(static_cast<const char*>(blob), static_cast<size_t>(size));
}

}  // namespace

// One open SQLite connection with its prepared statements.
class SqliteConnection {
 public:
  // `create` lets a read-write open create a missing file.
  static ObrStatus Open(const std::string& path, bool writable, bool create,
                        std::unique_ptr<SqliteConnection>* out,
                        std::string* error);
  ~SqliteConnection();

  bool writable() const { return writable_; }
  // Whether the store's objects carry checksums (schema version 2 on): a
  // file of version 1 open read-only has none.
  bool checksums() const { return version_ >= 2; }
  // Whether the store keeps change versions (schema version 3 on): a file
  // of an older version open read-only keeps none.
  bool versions() const { return version_ >= 3; }
  int version() const { return version_; }
  sqlite3_stmt* statement(Sql sql) const { return statements_[sql]; }

  // A failure of the last call on the connection: SQLite's message in the
  // error text, the status by the code.
  ObrStatus Fail(const std::string& what, int code, std::string* error) const;

  // Runs a statement without result rows to its end.
  int Run(Sql sql) const;

  // Begin and commit a write transaction; the SQLite code.
  int BeginWrite() const { return Run(kBegin); }
  // BeginWrite without waiting for another connection's write lock: busy
  // at once while one holds it.
  int BeginWriteNow() const;
  // BeginWrite, then the change version of the transaction in *version,
  // for a transaction of several changes that share it (a batch).
  int BeginVersionedWrite(int64_t* version) const;
  int CommitWrite() const { return Run(kCommit); }
  // Reports a failure inside a write transaction (as Fail) and rolls the
  // transaction back, if SQLite has not already done so.
  ObrStatus FailWrite(const std::string& what, int code,
                      std::string* error) const;
  // Rolls back the open transaction, if SQLite has not already done so.
  void RollbackWrite() const;
  // Whether a transaction is open: SQLite rolls one back by itself after
  // some failures (an I/O error, a full disk), and then runs every later
  // statement in a transaction of its own.
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  SqliteConnection(std::string path, bool writable)
      : path_(std::move(path)), writable_(writable) {}
  ObrStatus Configure(bool create, std::string* error);
  // Keeps the file's schema from running code of its own on this
  // connection.
  ObrStatus DistrustSchema(std::string* error) const;
  ObrStatus ReadHeader(int* version, int* applicationId, int* schemaEntries,
                       std::string* error) const;
  ObrStatus EnsureSchema(std::string* error);
  // Brings a store of an older version to the current version in one
  // transaction: from version 1 it adds the objects' checksum column and
  // fills it, from version 1 or 2 it creates the change log (empty: the
  // objects there have no change yet). Another process may have done so
  // meanwhile, which the header read inside says.
  ObrStatus Upgrade(std::string* error);
  // The step of an upgrade from version 1: adds the objects' checksum
  // column and fills it. The SQLite code; on a failure *failure names the
  // step that failed.
  int AddChecksums(const char** failure) const;
  // OBR_ERR_FORMAT unless the schema is exactly the store's own tables of
  // schema version `version`.
  ObrStatus CheckSchemaObjects(int version, std::string* error) const;
  // Runs `sql` and gives the first column of its first row; the SQLite
  // code, with the message in *message when it is not SQLITE_OK.
  int StepOne(const char* sql, std::string* result, std::string* message) const;
  ObrStatus QueryOne(const char* sql, std::string* result,
                     std::string* error) const;
  ObrStatus SwitchToWal(std::string* mode, std::string* error) const;

  const std::string path_;
  const bool writable_;
  // The schema version of the store, known once EnsureSchema succeeded.
  int version_ = 0;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statements_[kSqlCount] = {};
  // This connection put the file (a store of ours) into WAL mode or found it
  // there, and takes it out again at close.
  bool leaveWalAtClose_ = false;
};

ObrStatus SqliteConnection::Open(const std::string& path, bool writable,
                                 bool create,
                                 std::unique_ptr<SqliteConnection>* out,
                                 std::string* error) {
  std::unique_ptr<SqliteConnection> connection(
      new SqliteConnection(path, writable));
  ObrStatus status = connection->Configure(create, error);
  if (status == OBR_OK) {
    *out = std::move(connection);
  } else if (!writable && error != nullptr && connection->db_ != nullptr &&
             sqlite3_extended_errcode(connection->db_) ==
                 SQLITE_READONLY_DIRECTORY) {
    *error +=
        "; the file was left in WAL mode, in which a reader needs a -shm "
        "file beside it, and its folder cannot be written here: open it "
        "read-write once where the folder is writable, which leaves it in "
        "rollback-journal mode";
  }
  return status;
}

SqliteConnection::~SqliteConnection() {
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  if (leaveWalAtClose_) {
    // The last connection to close leaves the file in rollback-journal
    // mode, so that a reader who may not write its folder can read it
    // without a -shm file. While another connection has the file open,
    // SQLite refuses the switch, and the last one makes it at its close.
    // A close never waits for that.
    sqlite3_busy_timeout(db_, 0);
    sqlite3_exec(db_, "PRAGMA journal_mode = DELETE", nullptr, nullptr,
                 nullptr);
  }
  sqlite3_close_v2(db_);
}

ObrStatus SqliteConnection::Fail(const std::string& what, int code,
                                 std::string* error) const {
  if (error != nullptr) {
    *error = Describe(
        what, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code),
        code);
  }
  return StatusOf(code);
}

ObrStatus SqliteConnection::Configure(bool create, std::string* error) {
  const std::string where = "database " + Quoted(path_);
  // The file is made here, for its owner alone, rather than by SQLite with
  // the umask's mode; the files SQLite makes beside it take its mode. SQLite
  // itself is never asked to create it: when that fails here, its open
  // fails too.
  std::string notCreated;
  if (writable_ && create) os::CreateOwnerOnlyFile(path_, &notCreated);
  int flags = writable_ ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  // The backend's own mutex serialises the use of the connection.
  flags |= SQLITE_OPEN_NOMUTEX;
  int code = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    std::error_code ignored;
    if (!create && !std::filesystem::exists(path_, ignored)) {
      if (error != nullptr) {
        *error = where +
                 " does not exist (read-only opens and the switch "
                 "to writing need an existing database)";
      }
      return OBR_ERR_NOT_FOUND;
    }
    ObrStatus status = Fail("cannot open " + where, code, error);
    if (error != nullptr && !notCreated.empty()) {
      *error += "; it could not be created: " + notCreated;
    }
    return status;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kSqliteBusyTimeoutMs);
  ObrStatus status = DistrustSchema(error);
  if (status != OBR_OK) return status;
  // SQLite falls back to read-only when the file is write-protected; a
  // read-write open must not succeed then.
  if (writable_ && sqlite3_db_readonly(db_, "main") == 1) {
    if (error != nullptr) *error = where + " cannot be opened for writing";
    return OBR_ERR_READONLY;
  }

  std::string result;
  status = QueryOne("PRAGMA synchronous = FULL", &result, error);
  if (status != OBR_OK) return status;
  // The schema is checked before anything is written: a refused file is
  // left as it was.
  status = EnsureSchema(error);
  if (status != OBR_OK) return status;
  if (writable_) {
    // WAL lets readers go on while one writer commits, and with
    // synchronous=FULL each commit syncs the log: a save that returned
    // survives a crash of the machine.
    status = SwitchToWal(&result, error);
    if (status != OBR_OK) return status;
    if (result != "wal") {
      if (error != nullptr) {
        *error = where + " cannot use a write-ahead log (journal mode " +
                 result + ")";
      }
      return OBR_ERR_IO;
    }
    leaveWalAtClose_ = true;
  }

  for (int sql = 0; sql < kSqlCount; ++sql) {
    code = sqlite3_prepare_v3(db_, SqlText(static_cast<Sql>(sql), version_),
                              -1, SQLITE_PREPARE_PERSISTENT, &statements_[sql],
                              nullptr);
    if (code != SQLITE_OK)
      return Fail("cannot prepare on " + where, code, error);
  }
  return OBR_OK;
}

ObrStatus SqliteConnection::DistrustSchema(std::string* error) const {
  // Defensive mode refuses the statements that can corrupt a file
  // (writable_schema and the like); an untrusted schema may call no SQL
  // function with side effects from its views, triggers or defaults; and
  // triggers and views do not run at all. A file's schema is checked at
  // the open (CheckSchemaObjects); this holds against one that another
  // process changes later.
  struct Setting {
    int option;
    int value;
    const char* name;
  } settings[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode"},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "trusted_schema = OFF"},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, "triggers off"},
      {SQLITE_DBCONFIG_ENABLE_VIEW, 0, "views off"},
  };
  for (const Setting& setting : settings) {
    int now = -1;
    int code = sqlite3_db_config(db_, setting.option, setting.value, &now);
    if (code != SQLITE_OK || now != setting.value) {
      if (error != nullptr) {
        *error = std::string("cannot set ") + setting.name +
                 " on database " + Quoted(path_) + " (SQLite " +
                 sqlite3_libversion() + ")";
      }
      return OBR_ERR_IO;
    }
  }
  return OBR_OK;
}

ObrStatus SqliteConnection::SwitchToWal(std::string* mode,
                                        std::string* error) const {
  ObrStatus status = QueryOne("PRAGMA journal_mode", mode, error);
  if (status != OBR_OK || *mode == "wal") return status;
  // Changing the journal mode needs the file to itself, and SQLite answers
  // "busy" at once, without waiting, while another connection holds it (as
  // when several processes create the same new file): wait here instead.
  const char* sql = "PRAGMA journal_mode = WAL";
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kSqliteBusyTimeoutMs);
  std::string message;
  int code = SQLITE_OK;
  while ((code = StepOne(sql, mode, &message)) != SQLITE_OK) {
    int primary = code & 0xFF;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
        std::chrono::steady_clock::now() >= deadline) {
      if (error != nullptr) {
        *error = Describe(std::string(sql) + " on database " + Quoted(path_),
                          message.c_str(), code);
      }
      return StatusOf(code);
    }
    sqlite3_sleep(10);
  }
  return OBR_OK;
}

int SqliteConnection::StepOne(const char* sql, std::string* result,
                              std::string* message) const {
  result->clear();
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
  if (code == SQLITE_OK) {
    code = sqlite3_step(statement);
    if (code == SQLITE_ROW) *result = ColumnText(statement, 0);
    if (code == SQLITE_ROW || code == SQLITE_DONE) code = SQLITE_OK;
  }
  if (code != SQLITE_OK) *message = sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
  return code;
}

ObrStatus SqliteConnection::QueryOne(const char* sql, std::string* result,
                                     std::string* error) const {
  std::string message;
  int code = StepOne(sql, result, &message);
  if (code == SQLITE_OK) return OBR_OK;
  if (error != nullptr) {
    *error = Describe(std::string(sql) + " on database " + Quoted(path_),
                      message.c_str(), code);
  }
  return StatusOf(code);
}

ObrStatus SqliteConnection::ReadHeader(int* version, int* applicationId,
                                       int* schemaEntries,
                                       std::string* error) const {
  // One statement, so that the three come from one snapshot even while
  // another process creates the schema.
  std::string text;
  ObrStatus status = QueryOne(
      "SELECT (SELECT user_version FROM pragma_user_version) || ' ' || "
      "(SELECT application_id FROM pragma_application_id) || ' ' || "
      "(SELECT count(*) FROM sqlite_master)",
      &text, error);
  if (status != OBR_OK) return status;
  if (std::sscanf(text.c_str(), "%d %d %d", version, applicationId,
                  schemaEntries) != 3) {
    if (error != nullptr) {
      *error = "database " + Quoted(path_) + " has an unreadable header";
    }
    return OBR_ERR_FORMAT;
  }
  return OBR_OK;
}

ObrStatus SqliteConnection::EnsureSchema(std::string* error) {
  const std::string where = "database " + Quoted(path_);
  int version = 0, applicationId = 0, schemaEntries = 0;
  ObrStatus status =
      ReadHeader(&version, &applicationId, &schemaEntries, error);
  if (status != OBR_OK) return status;

  if (version == 0 && schemaEntries == 0 && writable_) {
    // Creators in several processes queue here; the first one creates the
    // schema, the others find it when they read the header again.
    int code = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
      return Fail("cannot create the schema of " + where, code, error);
    status = ReadHeader(&version, &applicationId, &schemaEntries, error);
    if (status == OBR_OK && version == 0 && schemaEntries == 0) {
      code = sqlite3_exec(db_, CreateSchemaSql().c_str(), nullptr, nullptr,
                          nullptr);
      if (code == SQLITE_OK) {
        code = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      }
      if (code != SQLITE_OK) {
        status = Fail("cannot create the schema of " + where, code, error);
      } else {
        version = kSqliteSchemaVersion;
        applicationId = kSqliteApplicationId;
        schemaEntries = 1;
      }
    }
    if (sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (status != OBR_OK) return status;
  }

  if (version == 0 && schemaEntries == 0) {
    if (error != nullptr) {
      *error = where + " holds no store yet; open it read-write first";
    }
    return OBR_ERR_FORMAT;
  }
  if (applicationId != kSqliteApplicationId || version < 1) {
    if (error != nullptr) {
      *error = where + " is not a sefta store (application id " +
               std::to_string(applicationId) + ", schema version " +
               std::to_string(version) + ")";
    }
    return OBR_ERR_FORMAT;
  }
  if (version > kSqliteSchemaVersion) {
    if (error != nullptr) {
      *error = where + " has schema version " + std::to_string(version) +
               ", newer than version " + std::to_string(kSqliteSchemaVersion) +
               " that this library knows; it is not opened";
    }
    return OBR_ERR_FORMAT;
  }
  if (version < kSqliteSchemaVersion && writable_) return Upgrade(error);
  status = CheckSchemaObjects(version, error);
  if (status == OBR_OK) version_ = version;
  return status;
}

ObrStatus SqliteConnection::Upgrade(std::string* error) {
  const std::string where = "database " + Quoted(path_);
  int code = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) {
    return Fail("cannot upgrade the schema of " + where, code, error);
  }
  // Whatever fails rolls the whole upgrade back: the file stays as it was.
  auto failed = [&](ObrStatus status) {
    if (sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return status;
  };
  int version = 0, applicationId = 0, schemaEntries = 0;
  ObrStatus status =
      ReadHeader(&version, &applicationId, &schemaEntries, error);
  if (status != OBR_OK) return failed(status);
  if (version == kSqliteSchemaVersion) {
    // Another process upgraded it while this one waited for the lock.
    failed(OBR_OK);
    status = CheckSchemaObjects(version, error);
    if (status == OBR_OK) version_ = version;
    return status;
  }
  // A file that would be refused is refused before anything is written.
  status = CheckSchemaObjects(version, error);
  if (status != OBR_OK) return failed(status);

  auto sqlFailure = [&](const char* what) {
    return failed(Fail(std::string(what) + " while upgrading the schema of " +
                           where + " to version " +
                           std::to_string(kSqliteSchemaVersion),
                       code, error));
  };
  if (version < 2) {
    const char* step = nullptr;
    code = AddChecksums(&step);
    if (code != SQLITE_OK) return sqlFailure(step);
  }
  code = sqlite3_exec(db_, CreateChangesSql().c_str(), nullptr, nullptr,
                      nullptr);
  if (code != SQLITE_OK) return sqlFailure("cannot create the change log");
  const std::string setVersion =
      "PRAGMA user_version = " + std::to_string(kSqliteSchemaVersion);
  code = sqlite3_exec(db_, setVersion.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return sqlFailure("cannot set the version");
  // The upgraded tables must be those a new file has; should this SQLite
  // word them otherwise, the file is left as it was rather than unopenable.
  status = CheckSchemaObjects(kSqliteSchemaVersion, error);
  if (status != OBR_OK) return failed(status);
  code = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return sqlFailure("cannot commit");
  version_ = kSqliteSchemaVersion;
  return OBR_OK;
}

int SqliteConnection::AddChecksums(const char** failure) const {
  *failure = "cannot add the checksum column";
  int code = sqlite3_exec(db_, kAddChecksumSql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return code;

  // The checksum of every object, over its items as they are stored; the
  // rows come ordered by object, then item.
  struct Checked {
    std::string name;
    std::string classPath;
    int64_t checksum;
  };
  std::vector<Checked> checked;
  {
    *failure = "cannot read the objects";
    sqlite3_stmt* statement = nullptr;
    code = sqlite3_prepare_v2(
        db_,
        "SELECT o.name, o.class, i.item, i.value FROM objects o "
        "LEFT JOIN items i ON i.name = o.name AND i.class = o.class "
        "ORDER BY o.name, o.class, i.seq",
        -1, &statement, nullptr);
    ItemsChecksum checksum;
    while (code == SQLITE_OK &&
           (code = sqlite3_step(statement)) == SQLITE_ROW) {
      code = SQLITE_OK;
      std::string_view name = ColumnView(statement, 0, true);
      std::string_view classPath = ColumnView(statement, 1, true);
      if (checked.empty() || checked.back().name != name ||
          checked.back().classPath != classPath) {
        if (!checked.empty()) checked.back().checksum = checksum.value();
        checked.push_back({std::string(name), std::string(classPath), 0});
        checksum = ItemsChecksum();
      }
      if (sqlite3_column_type(statement, 2) != SQLITE_NULL) {
        checksum.Add(ColumnView(statement, 2, true),
                     ColumnView(statement, 3, false));
      }
    }
    if (!checked.empty()) checked.back().checksum = checksum.value();
    // The statement goes after a failure too; SQLite keeps its message on
    // the connection.
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE) return code;
  }
  *failure = "cannot store the checksums";
  sqlite3_stmt* statement = nullptr;
  code = sqlite3_prepare_v2(
      db_, "UPDATE objects SET checksum = ?3 WHERE name = ?2 AND class = ?1",
      -1, &statement, nullptr);
  for (size_t i = 0; code == SQLITE_OK && i < checked.size(); ++i) {
    code = BindText(statement, 1, checked[i].classPath);
    if (code == SQLITE_OK) code = BindText(statement, 2, checked[i].name);
    if (code == SQLITE_OK) {
      code = sqlite3_bind_int64(statement, 3, checked[i].checksum);
    }
    if (code == SQLITE_OK) code = sqlite3_step(statement);
    if (code == SQLITE_DONE) code = sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  return code;
}

ObrStatus SqliteConnection::CheckSchemaObjects(int version,
                                               std::string* error) const {
  const std::string_view objectsTableSql =
      version == 1 ? kVersion1ObjectsTableSql : kObjectsTableSql;
  const std::string where = "database " + Quoted(path_);
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(
      db_, "SELECT type, name, tbl_name, sql FROM sqlite_master", -1,
      &statement, nullptr);
  bool haveObjects = false;
  bool haveItems = false;
  // The change log of version 3 on: its table and its index.
  const bool wantChanges = version >= 3;
  bool haveChanges = false;
  bool haveChangesIndex = false;
  int foreignCount = 0;
  std::string foreign;
  while (code == SQLITE_OK && (code = sqlite3_step(statement)) == SQLITE_ROW) {
    code = SQLITE_OK;
    const std::string type = ColumnText(statement, 0);
    const std::string name = ColumnText(statement, 1);
    const std::string table = ColumnText(statement, 2);
    const std::string sql = ColumnText(statement, 3);
    if (type == "table" && name == "objects" && sql == objectsTableSql) {
      haveObjects = true;
    } else if (type == "table" && name == "items" && sql == kItemsTableSql) {
      haveItems = true;
    } else if (wantChanges && type == "table" && name == "changes" &&
               sql == kChangesTableSql) {
      haveChanges = true;
    } else if (wantChanges && type == "index" &&
               name == "changes_by_version" && table == "changes" &&
               sql == kChangesIndexSql) {
      haveChangesIndex = true;
    } else if (!IsStatisticsTable(type, name)) {
      if (foreignCount < kForeignObjectsNamed) {
        if (!foreign.empty()) foreign += ", ";
        foreign += type + " " + Quoted(name);
        if (table != name) foreign += " on " + Quoted(table);
      }
      ++foreignCount;
    }
  }
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) {
    return Fail("cannot read the schema of " + where, code, error);
  }
  if (foreignCount > kForeignObjectsNamed) {
    foreign += " and " + std::to_string(foreignCount - kForeignObjectsNamed) +
               " more";
  }
  if (foreignCount > 0) {
    if (error != nullptr) {
      *error = where + " holds schema objects that are not the store's own (" +
               foreign +
               "): they could change what a save stores or a load reads; it "
               "is not opened";
    }
    return OBR_ERR_FORMAT;
  }
  if (!haveObjects || !haveItems || (wantChanges && !haveChanges)) {
    if (error != nullptr) {
      *error = where + " lacks the store's table " +
               Quoted(!haveObjects ? "objects"
                      : !haveItems ? "items"
                                   : "changes") +
               "; it is not opened";
    }
    return OBR_ERR_FORMAT;
  }
  if (wantChanges && !haveChangesIndex) {
    if (error != nullptr) {
      *error = where +
               " lacks the store's index 'changes_by_version'; it is not "
               "opened";
    }
    return OBR_ERR_FORMAT;
  }
  return OBR_OK;
}

int SqliteConnection::Run(Sql sql) const {
  sqlite3_stmt* statement = statements_[sql];
  int code = sqlite3_step(statement);
  sqlite3_reset(statement);
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

int SqliteConnection::BeginWriteNow() const {
  sqlite3_busy_timeout(db_, 0);
  int code = BeginWrite();
  sqlite3_busy_timeout(db_, kSqliteBusyTimeoutMs);
  return code;
}

int SqliteConnection::BeginVersionedWrite(int64_t* version) const {
  int code = BeginWrite();
  if (code != SQLITE_OK) return code;
  sqlite3_stmt* statement = statements_[kNextVersion];
  StatementUse use(statement);
  code = sqlite3_step(statement);
  if (code != SQLITE_ROW) return code == SQLITE_DONE ? SQLITE_ERROR : code;
  *version = sqlite3_column_int64(statement, 0);
  return SQLITE_OK;
}

ObrStatus SqliteConnection::FailWrite(const std::string& what, int code,
                                      std::string* error) const {
  // The message is taken before the rollback replaces it.
  ObrStatus status = Fail(what, code, error);
  RollbackWrite();
  return status;
}

void SqliteConnection::RollbackWrite() const {
  if (sqlite3_get_autocommit(db_) == 0) Run(kRollback);
}

// ---- Rows of one object, inside an open write transaction ---------------

namespace {

// The version a write of one object passes for "the next one", which its
// change takes in the statement that notes it: versions begin at 1.
constexpr int64_t kNextVersionInStatement = 0;

// Notes the change of the object in the change log: `version` (or
// kNextVersionInStatement), and whether it was a delete. The SQLite code.
int NoteChange(const SqliteConnection& connection, std::string_view classPath,
               std::string_view name, int64_t version, bool deleted) {
  int code = SQLITE_OK;
  for (Sql sql : {kNoteChange, kInsertChange}) {
    sqlite3_stmt* statement = connection.statement(sql);
    StatementUse use(statement);
    code = BindText(statement, 1, classPath);
    if (code == SQLITE_OK) code = BindText(statement, 2, name);
    if (code == SQLITE_OK) {
      code = version == kNextVersionInStatement
                 ? sqlite3_bind_null(statement, 3)
                 : sqlite3_bind_int64(statement, 3, version);
    }
    if (code == SQLITE_OK) {
      code = sqlite3_bind_int(statement, 4, deleted ? 1 : 0);
    }
    if (code == SQLITE_OK) code = sqlite3_step(statement);
    if (code != SQLITE_DONE) return code;
    code = SQLITE_OK;
    if (sqlite3_changes(sqlite3_db_handle(statement)) > 0) break;
  }
  return code;
}

// Binds one item row (object, place `seq`, the item's name and bytes) to
// `put`, an update or an insert of items, and steps it: SQLITE_DONE when
// it ran, else the SQLite code.
int StepItemRow(sqlite3_stmt* put, std::string_view classPath,
                std::string_view name, size_t seq, const ItemBytes& item) {
  int code = BindText(put, 1, classPath);
  if (code == SQLITE_OK) code = BindText(put, 2, name);
  if (code == SQLITE_OK) {
    code = sqlite3_bind_int64(put, 3, static_cast<sqlite3_int64>(seq));
  }
  if (code == SQLITE_OK) code = BindText(put, 4, item.name);
  if (code == SQLITE_OK) code = BindBlob(put, 5, item.bytes);
  if (code == SQLITE_OK) code = sqlite3_step(put);
  return code;
}

// Writes the object's rows: its object row with the checksum of its items
// (repository/stored_checksum.h), its items overwritten in place by
// position, and the trim of items beyond `count`, so that the object is
// replaced whole; and, unless the object held these items already (the
// checksum of its row is theirs), its change with `version`. The write
// lock is held, so a row that the update did not find is still missing for
// the insert. The SQLite code.
int PutObjectRows(const SqliteConnection& connection,
                  std::string_view classPath, std::string_view name,
                  const ItemBytes* items, size_t count, int64_t version) {
  int code = SQLITE_OK;
  bool changed = true;
  {
    sqlite3_stmt* statement = connection.statement(kInsertObject);
    StatementUse use(statement);
    code = BindText(statement, 1, classPath);
    if (code == SQLITE_OK) code = BindText(statement, 2, name);
    if (code == SQLITE_OK) {
      code = sqlite3_bind_int64(statement, 3, ChecksumOfItems(items, count));
    }
    if (code == SQLITE_OK) code = sqlite3_step(statement);
    if (code == SQLITE_DONE) code = SQLITE_OK;
    // No row changed: the object was there with the checksum of these
    // items, so the save leaves it as it was and is no change.
    changed = sqlite3_changes(sqlite3_db_handle(statement)) > 0;
  }
  for (size_t seq = 0; code == SQLITE_OK && seq < count; ++seq) {
    for (Sql sql : {kUpdateItem, kInsertItem}) {
      sqlite3_stmt* put = connection.statement(sql);
      StatementUse use(put);
      code = StepItemRow(put, classPath, name, seq, items[seq]);
      if (code != SQLITE_DONE) break;
      code = SQLITE_OK;
      if (sql == kUpdateItem &&
          sqlite3_changes(sqlite3_db_handle(put)) > 0) {
        break;  // the row was there and holds the new item now
      }
    }
  }
  if (code == SQLITE_OK) {
    sqlite3_stmt* trim = connection.statement(kTrimItems);
    StatementUse use(trim);
    code = BindText(trim, 1, classPath);
    if (code == SQLITE_OK) code = BindText(trim, 2, name);
    if (code == SQLITE_OK) {
      code = sqlite3_bind_int64(trim, 3, static_cast<sqlite3_int64>(count));
    }
    if (code == SQLITE_OK) code = sqlite3_step(trim);
    if (code == SQLITE_DONE) code = SQLITE_OK;
  }
  if (code == SQLITE_OK && changed) {
    code = NoteChange(connection, classPath, name, version, false);
  }
  return code;
}

// Writes the object's rows when the save knows what they hold: `known`,
// the items as a load read them a moment ago with the checksum `stored`.
// The object row's checksum is updated only while it is still `stored`
// (so while the rows are still those items: a writer in between changes
// it), and then only the items whose name or bytes differ are updated;
// the rows of the others, and the trim of rows beyond them, are already
// what a whole save would leave. *done is false when the object row was
// not as read (or an item row not there): nothing is written then, and the
// caller writes the object whole. Once written, the change is noted with
// `version`. The SQLite code.
int PutKnownRows(const SqliteConnection& connection, std::string_view classPath,
                 std::string_view name, const ItemBytes* items, size_t count,
                 const std::vector<StoredItem>& known, int64_t stored,
                 int64_t version, bool* done) {
  *done = false;
  const int64_t checksum = ChecksumOfItems(items, count);
  // An unchanged object is left to the whole save, which writes nothing.
  if (known.size() != count || checksum == stored) return SQLITE_OK;
  int code = SQLITE_OK;
  {
    sqlite3_stmt* statement = connection.statement(kUpdateObject);
    StatementUse use(statement);
    code = BindText(statement, 1, classPath);
    if (code == SQLITE_OK) code = BindText(statement, 2, name);
    if (code == SQLITE_OK) code = sqlite3_bind_int64(statement, 3, checksum);
    if (code == SQLITE_OK) code = sqlite3_bind_int64(statement, 4, stored);
    if (code == SQLITE_OK) code = sqlite3_step(statement);
    if (code != SQLITE_DONE) return code;
    if (sqlite3_changes(sqlite3_db_handle(statement)) == 0) return SQLITE_OK;
  }
  for (size_t seq = 0; seq < count; ++seq) {
    if (items[seq].name == known[seq].name &&
        items[seq].bytes == known[seq].bytes) {
      continue;
    }
    sqlite3_stmt* put = connection.statement(kUpdateItem);
    StatementUse use(put);
    code = StepItemRow(put, classPath, name, seq, items[seq]);
    if (code != SQLITE_DONE) return code;
    // Not there: the rows are not as read after all; the whole save
    // rewrites every row, the ones written here included.
    if (sqlite3_changes(sqlite3_db_handle(put)) == 0) return SQLITE_OK;
  }
  code = NoteChange(connection, classPath, name, version, false);
  if (code == SQLITE_OK) *done = true;
  return code;
}

// Removes the object's rows and notes the delete with `version`; *found
// says whether it had an object row (its items and its change entry are
// left alone when it had none). The SQLite code.
int DeleteObjectRows(const SqliteConnection& connection,
                     std::string_view classPath, std::string_view name,
                     int64_t version, bool* found) {
  *found = false;
  int code = SQLITE_OK;
  for (Sql sql : {kDeleteObject, kDeleteItems}) {
    sqlite3_stmt* statement = connection.statement(sql);
    StatementUse use(statement);
    code = BindText(statement, 1, classPath);
    if (code == SQLITE_OK) code = BindText(statement, 2, name);
    if (code == SQLITE_OK) code = sqlite3_step(statement);
    if (code != SQLITE_DONE) break;
    code = SQLITE_OK;
    if (sql == kDeleteObject) {
      *found = sqlite3_changes(sqlite3_db_handle(statement)) > 0;
      if (!*found) break;
    }
  }
  if (code == SQLITE_OK && *found) {
    code = NoteChange(connection, classPath, name, version, true);
  }
  return code;
}

}  // namespace

// ---- SqliteBackend ----------------------------------------------------------

ObrStatus SqliteBackend::Open(const std::string& path, uint32_t mode,
                              std::unique_ptr<StorageBackend>* out,
                              std::string* error) {
  if (out == nullptr) return OBR_ERR_PARAM;
  out->reset();
  if (mode != OBR_MODE_READWRITE && mode != OBR_MODE_READONLY) {
    if (error != nullptr)
      *error = "unknown repository mode " + std::to_string(mode);
    return OBR_ERR_PARAM;
  }
  // Only a plain path names a file that keeps what is saved in it; a zero
  // byte would cut the path short.
  if (std::string why = WhyNotAPlainPath(path); !why.empty()) {
    if (error != nullptr) *error = std::move(why);
    return OBR_ERR_PARAM;
  }
  bool writable = mode == OBR_MODE_READWRITE;
  std::unique_ptr<SqliteConnection> connection;
  ObrStatus status =
      SqliteConnection::Open(path, writable, writable, &connection, error);
  if (status != OBR_OK) return status;
  out->reset(new SqliteBackend(path, std::move(connection)));
  return OBR_OK;
}

SqliteBackend::SqliteBackend(std::string path,
                             std::unique_ptr<SqliteConnection> connection)
    : path_(std::move(path)), connection_(std::move(connection)) {}

SqliteBackend::~SqliteBackend() {
  // Before the connection's close, which takes the file out of WAL mode
  // only outside a transaction.
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
}

void SqliteBackend::EndOpenSave() {
  if (!openSave_.open) return;
  openSave_ = OpenSave();
  connection_->RollbackWrite();
}

void SqliteBackend::EndSave() {
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
}

ObrStatus SqliteBackend::Load(const std::string& classPath,
                              const std::string& name, StoredObject* out,
                              std::string* error) {
  if (out == nullptr) return OBR_ERR_PARAM;
  StoredObject object;
  ObrStatus status = LoadItems(
      classPath, name,
      [&object](std::string_view item, std::string_view bytes) {
        object.items.push_back({std::string(item), std::string(bytes)});
        return OBR_OK;
      },
      error);
  if (status != OBR_OK) return status;
  object.classPath = classPath;
  object.name = name;
  *out = std::move(object);
  return OBR_OK;
}

namespace {

// The end of a load of the object whose items gave `checksum`: the
// comparison with the checksum its row holds, in a store that keeps them.
ObrStatus VerifyLoaded(const SqliteConnection& connection, bool haveStored,
                       int64_t stored, const ItemsChecksum& checksum,
                       const std::function<std::string()>& what,
                       std::string* error) {
  if (!connection.checksums()) return OBR_OK;
  std::string fault =
      ChecksumFault(haveStored ? &stored : nullptr, checksum.value());
  if (fault.empty()) return OBR_OK;
  if (error != nullptr) *error = what() + ": " + fault;
  return OBR_ERR_FORMAT;
}

}  // namespace

// The largest object that Exists keeps for the load that follows it;
// a larger one is read again by that load rather than held meanwhile.
constexpr size_t kFoundObjectMaxBytes = size_t{1} << 20;

bool SqliteBackend::ReadFoundObject(const std::string& classPath,
                                    const std::string& name) {
  ForgetFoundObject();
  sqlite3_stmt* statement = connection_->statement(kLoad);
  StatementUse use(statement);
  if (BindText(statement, 1, classPath) != SQLITE_OK ||
      BindText(statement, 2, name) != SQLITE_OK) {
    return false;
  }
  bool any = false;
  int code = SQLITE_OK;
  size_t bytes = 0;
  try {
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!any && sqlite3_column_type(statement, 2) != SQLITE_NULL) {
        found_.haveStored = true;
        found_.stored = sqlite3_column_int64(statement, 2);
      } else if (!any) {
        found_.haveStored = false;
      }
      any = true;
      if (sqlite3_column_type(statement, 0) == SQLITE_NULL) continue;
      std::string_view item = ColumnView(statement, 0, true);
      std::string_view value = ColumnView(statement, 1, false);
      bytes += item.size() + value.size();
      if (bytes > kFoundObjectMaxBytes) {
        code = SQLITE_TOOBIG;  // not held: the load reads it itself
        break;
      }
      found_.items.push_back({std::string(item), std::string(value)});
    }
  } catch (const std::bad_alloc&) {
    found_.items.clear();
    return false;
  }
  if (code != SQLITE_DONE || !any) {
    found_.items.clear();
    return false;
  }
  found_.classPath = classPath;
  found_.name = name;
  found_.held = true;
  return true;
}

ObrStatus SqliteBackend::LoadItems(const std::string& classPath,
                                   const std::string& name,
                                   const ItemSink& sink, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The load of the object whose save is open reads inside the save's
  // transaction, and a failing one ends it: the save does not follow.
  if (!SaveIsOpenFor(classPath, name)) EndOpenSave();
  ObrStatus status = LoadItemsLocked(classPath, name, sink, error);
  if (status != OBR_OK) EndOpenSave();
  return status;
}

ObrStatus SqliteBackend::LoadItemsLocked(const std::string& classPath,
                                         const std::string& name,
                                         const ItemSink& sink,
                                         std::string* error) {
  const SqliteConnection& connection = *connection_;
  // The text of a failure, formed only when one happens.
  auto what = [&] {
    return "load of " + Quoted(name) + " of class " + Quoted(classPath) +
           " from " + Quoted(path_);
  };
  if (found_.held) {
    if (found_.classPath == classPath && found_.name == name) {
      // The rows Exists read a moment ago, handed over as a load of the
      // store would hand them.
      FoundObject read = std::move(found_);
      ForgetFoundObject();
      ItemsChecksum checksum;
      for (const StoredItem& item : read.items) {
        ObrStatus status = sink(item.name, item.bytes);
        if (status != OBR_OK) return status;
        checksum.Add(item.name, item.bytes);
      }
      ObrStatus status = VerifyLoaded(connection, read.haveStored, read.stored,
                                      checksum, what, error);
      // A save of the object that follows at once writes only what changed
      // since (PutKnownRows): the rows are kept for it, when they carry the
      // checksum that tells whether they are still so.
      if (status == OBR_OK && connection.checksums() && read.haveStored) {
        loaded_ = std::move(read);
      }
      return status;
    }
  }
  ForgetFoundObject();
  sqlite3_stmt* statement = connection.statement(kLoad);
  StatementUse use(statement);
  int code = BindText(statement, 1, classPath);
  if (code == SQLITE_OK) code = BindText(statement, 2, name);
  if (code != SQLITE_OK) return connection.Fail(what(), code, error);

  // One statement reads one snapshot: the object as one save left it. An
  // object without items gives one row of nulls. Each item goes to the sink
  // straight from SQLite's row, and into the checksum that the object's
  // row holds (the same on every row).
  bool found = false;
  bool haveStored = false;
  int64_t stored = 0;
  ItemsChecksum checksum;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    if (!found && sqlite3_column_type(statement, 2) != SQLITE_NULL) {
      haveStored = true;
      stored = sqlite3_column_int64(statement, 2);
    }
    found = true;
    if (sqlite3_column_type(statement, 0) == SQLITE_NULL) continue;
    std::string_view item = ColumnView(statement, 0, true);
    std::string_view bytes = ColumnView(statement, 1, false);
    ObrStatus status = sink(item, bytes);
    if (status != OBR_OK) return status;
    checksum.Add(item, bytes);
  }
  if (code != SQLITE_DONE) return connection.Fail(what(), code, error);
  if (!found) {
    if (error != nullptr) {
      *error = "no object " + Quoted(name) + " of class " + Quoted(classPath);
    }
    return OBR_ERR_NOT_FOUND;
  }
  return VerifyLoaded(connection, haveStored, stored, checksum, what, error);
}

ObrStatus SqliteBackend::Exists(const std::string& classPath,
                                const std::string& name, bool* exists,
                                std::string* error) {
  if (exists == nullptr) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  // The create of a new object asks whether any class holds its name,
  // inside its save's transaction.
  if (!(classPath.empty() && openSave_.open && openSave_.name == name)) {
    EndOpenSave();
  }
  ObrStatus status = ExistsLocked(classPath, name, exists, error);
  if (status != OBR_OK) EndOpenSave();
  return status;
}

ObrStatus SqliteBackend::ExistsForSave(const std::string& classPath,
                                       const std::string& name, bool* exists,
                                       std::string* error) {
  if (exists == nullptr) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
  const SqliteConnection& connection = *connection_;
  // Not waiting here keeps a create from holding its caller's locks while
  // another writer works: the save waits for the lock instead, as it did.
  if (connection.writable() && !classPath.empty() &&
      connection.BeginWriteNow() == SQLITE_OK) {
    openSave_.open = true;
    openSave_.classPath = classPath;
    openSave_.name = name;
  }
  ObrStatus status = ExistsLocked(classPath, name, exists, error);
  if (status != OBR_OK) EndOpenSave();
  return status;
}

ObrStatus SqliteBackend::ExistsLocked(const std::string& classPath,
                                      const std::string& name, bool* exists,
                                      std::string* error) {
  const SqliteConnection& connection = *connection_;
  bool anyClass = classPath.empty();
  // An object of a class is read whole at once, for the load that mostly
  // follows; when that read does not find it whole, the plain question
  // below answers, with its own failures.
  if (!anyClass && ReadFoundObject(classPath, name)) {
    *exists = true;
    return OBR_OK;
  }
  ForgetFoundObject();
  sqlite3_stmt* statement =
      connection.statement(anyClass ? kExistsAnyClass : kExistsInClass);
  StatementUse use(statement);
  int code = BindText(statement, 2, name);
  if (code == SQLITE_OK && !anyClass) code = BindText(statement, 1, classPath);
  if (code == SQLITE_OK) code = sqlite3_step(statement);
  if (code != SQLITE_ROW && code != SQLITE_DONE) {
    return connection.Fail("lookup of " + Quoted(name) + " in " + Quoted(path_),
                           code, error);
  }
  *exists = code == SQLITE_ROW;
  return OBR_OK;
}

ObrStatus SqliteBackend::Save(const StoredObject& object, std::string* error) {
  std::vector<ItemBytes> items;
  items.reserve(object.items.size());
  for (const StoredItem& item : object.items) {
    items.push_back({item.name, item.bytes});
  }
  return SaveItems(object.classPath, object.name, items.data(), items.size(),
                   error);
}

ObrStatus SqliteBackend::SaveItems(std::string_view classPath,
                                   std::string_view name,
                                   const ItemBytes* items, size_t count,
                                   std::string* error) {
  if (classPath.empty()) {
    if (error != nullptr) *error = "an object without class cannot be saved";
    return OBR_ERR_PARAM;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  const SqliteConnection& connection = *connection_;
  if (!connection.writable()) {
    if (error != nullptr) {
      *error = "database " + Quoted(path_) +
               " is open read-only (mode 2); switch it to writing to save";
    }
    return OBR_ERR_READONLY;
  }
  auto what = [&] {
    return "save of " + Quoted(std::string(name)) + " of class " +
           Quoted(std::string(classPath)) + " in " + Quoted(path_);
  };
  // The rows the load of this object read just before, if it was the
  // last call: then only what changed since is written.
  FoundObject known;
  if (loaded_.held && loaded_.classPath == classPath && loaded_.name == name) {
    known = std::move(loaded_);
  }
  ForgetFoundObject();
  // The save's transaction is open already when its create began it: the
  // rows known were read inside it, and no writer came in between. Unless
  // SQLite ended it after a failure on the way: its statements must not
  // run one by one outside a transaction.
  const bool open =
      SaveIsOpenFor(classPath, name) && connection.InTransaction();
  if (!open) EndOpenSave();
  openSave_ = OpenSave();
  // The save's one change takes the next version where it is noted.
  const int64_t version = kNextVersionInStatement;
  int code = open ? SQLITE_OK : connection.BeginWrite();
  if (code != SQLITE_OK) return connection.FailWrite(what(), code, error);
  bool done = false;
  if (known.held) {
    code = PutKnownRows(connection, classPath, name, items, count, known.items,
                        known.stored, version, &done);
  }
  if (code == SQLITE_OK && !done) {
    code = PutObjectRows(connection, classPath, name, items, count, version);
  }
  if (code == SQLITE_OK) code = connection.CommitWrite();
  if (code != SQLITE_OK) return connection.FailWrite(what(), code, error);
  ++commits_;
  return OBR_OK;
}

ObrStatus SqliteBackend::Delete(const std::string& classPath,
                                const std::string& name, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
  ForgetFoundObject();
  const SqliteConnection& connection = *connection_;
  if (!connection.writable()) {
    if (error != nullptr) {
      *error = "database " + Quoted(path_) +
               " is open read-only (mode 2); switch it to writing to delete";
    }
    return OBR_ERR_READONLY;
  }
  auto what = [&] {
    return "delete of " + Quoted(name) + " of class " + Quoted(classPath) +
           " in " + Quoted(path_);
  };
  int code = connection.BeginWrite();
  if (code != SQLITE_OK) return connection.FailWrite(what(), code, error);
  bool found = false;
  code = DeleteObjectRows(connection, classPath, name,
                          kNextVersionInStatement, &found);
  if (code != SQLITE_OK) return connection.FailWrite(what(), code, error);
  if (!found) {
    connection.RollbackWrite();
    if (error != nullptr) {
      *error = "no object " + Quoted(name) + " of class " + Quoted(classPath);
    }
    return OBR_ERR_NOT_FOUND;
  }
  code = connection.CommitWrite();
  if (code != SQLITE_OK) return connection.FailWrite(what(), code, error);
  ++commits_;
  return OBR_OK;
}

ObrStatus SqliteBackend::WriteBatch(const BatchWrite* writes, size_t count,
                                    std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
  ForgetFoundObject();
  const SqliteConnection& connection = *connection_;
  if (!connection.writable()) {
    if (error != nullptr) {
      *error = "database " + Quoted(path_) +
               " is open read-only (mode 2); switch it to writing to save";
    }
    return OBR_ERR_READONLY;
  }
  for (size_t i = 0; i < count; ++i) {
    if (writes[i].classPath.empty()) {
      if (error != nullptr) *error = "an object without class cannot be saved";
      return OBR_ERR_PARAM;
    }
  }
  // One transaction: a crash before its commit leaves none of it, and
  // readers see none of it until the commit.
  auto what = [&] {
    return "batch of " + std::to_string(count) + " objects in " +
           Quoted(path_);
  };
  int64_t version = 0;
  int code = connection.BeginVersionedWrite(&version);
  if (code != SQLITE_OK) return connection.FailWrite(what(), code, error);
  for (size_t i = 0; i < count; ++i) {
    const BatchWrite& write = writes[i];
    bool found = false;
    code = write.deleted
               ? DeleteObjectRows(connection, write.classPath, write.name,
                                  version, &found)
               : PutObjectRows(connection, write.classPath, write.name,
                               write.items, write.count, version);
    if (code != SQLITE_OK) {
      return connection.FailWrite(
          what() + ", at the " + (write.deleted ? "delete" : "save") +
              " of " + Quoted(std::string(write.name)) + " of class " +
              Quoted(std::string(write.classPath)),
          code, error);
    }
  }
  code = connection.CommitWrite();
  if (code != SQLITE_OK) {
    return connection.FailWrite("commit of the " + what(), code, error);
  }
  ++commits_;
  return OBR_OK;
}

ObrStatus SqliteBackend::SwitchToWrite(std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
  ForgetFoundObject();
  if (connection_->writable()) return OBR_OK;
  // The writable connection is opened beside the read-only one and takes
  // its place only when it works.
  std::unique_ptr<SqliteConnection> writable;
  ObrStatus status =
      SqliteConnection::Open(path_, true, false, &writable, error);
  if (status != OBR_OK) return status;
  connection_ = std::move(writable);
  return OBR_OK;
}

ObrStatus SqliteBackend::ForEach(
    const std::string& classPath,
    const std::function<bool(const StoredObject&)>& visit, std::string* error) {
  if (!visit) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
  ForgetFoundObject();
  const SqliteConnection& connection = *connection_;
  sqlite3_stmt* statement = connection.statement(kForEach);
  StatementUse use(statement);
  auto what = [&] {
    return "listing of class " + Quoted(classPath) + " in " + Quoted(path_);
  };
  int code = BindText(statement, 1, classPath);
  if (code != SQLITE_OK) return connection.Fail(what(), code, error);

  // Rows come ordered by name, then item; an object is complete when the
  // name changes, and is then checked against the checksum of its row.
  StoredObject current;
  bool pending = false;
  bool haveStored = false;
  int64_t stored = 0;
  ItemsChecksum checksum;
  auto complete = [&] {
    if (connection.checksums()) {
      current.damage =
          ChecksumFault(haveStored ? &stored : nullptr, checksum.value());
    }
  };
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string name = ColumnText(statement, 0);
    if (!pending || name != current.name) {
      if (pending) {
        complete();
        if (!visit(current)) return OBR_OK;
      }
      current = StoredObject{classPath, std::move(name), {}, {}};
      pending = true;
      haveStored = sqlite3_column_type(statement, 3) != SQLITE_NULL;
      stored = sqlite3_column_int64(statement, 3);
      checksum = ItemsChecksum();
    }
    if (sqlite3_column_type(statement, 1) != SQLITE_NULL) {
      current.items.push_back(
          {ColumnText(statement, 1), ColumnBlob(statement, 2)});
      checksum.Add(current.items.back().name, current.items.back().bytes);
    }
  }
  if (code != SQLITE_DONE) return connection.Fail(what(), code, error);
  if (pending) {
    complete();
    visit(current);
  }
  return OBR_OK;
}

// ---- Change versions -------------------------------------------------------

namespace {

std::string WithoutVersions(const std::string& where, int version) {
  return where + " has schema version " + std::to_string(version) +
         ", which keeps no change versions; one read-write open brings it "
         "to version " + std::to_string(kSqliteSchemaVersion);
}

}  // namespace

ObrStatus SqliteBackend::ChangeVersion(const std::string& classPath,
                                       const std::string& name,
                                       int64_t* version, bool* deleted,
                                       std::string* error) {
  if (version == nullptr) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
  const SqliteConnection& connection = *connection_;
  if (!connection.versions()) {
    if (error != nullptr) {
      *error = WithoutVersions("database " + Quoted(path_), connection.version());
    }
    return OBR_ERR_STATE;
  }
  const bool ofStore = classPath.empty() && name.empty();
  sqlite3_stmt* statement =
      connection.statement(ofStore ? kStoreVersion : kObjectVersion);
  StatementUse use(statement);
  int code = SQLITE_OK;
  if (!ofStore) {
    code = BindText(statement, 1, classPath);
    if (code == SQLITE_OK) code = BindText(statement, 2, name);
  }
  if (code == SQLITE_OK) code = sqlite3_step(statement);
  if (code != SQLITE_ROW && code != SQLITE_DONE) {
    return connection.Fail("change version of " +
                               (ofStore ? std::string("the store")
                                        : Quoted(name)) +
                               " in " + Quoted(path_),
                           code, error);
  }
  *version = code == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
  if (deleted != nullptr) {
    *deleted = code == SQLITE_ROW && !ofStore &&
               sqlite3_column_int(statement, 1) != 0;
  }
  return OBR_OK;
}

ObrStatus SqliteBackend::ChangesSince(int64_t since,
                                      std::vector<ObjectChange>* changes,
                                      std::string* error) {
  if (changes == nullptr) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
  const SqliteConnection& connection = *connection_;
  if (!connection.versions()) {
    if (error != nullptr) {
      *error = WithoutVersions("database " + Quoted(path_), connection.version());
    }
    return OBR_ERR_STATE;
  }
  sqlite3_stmt* statement = connection.statement(kChangesSince);
  StatementUse use(statement);
  std::vector<ObjectChange> found;
  int code = sqlite3_bind_int64(statement, 3, since);
  while (code == SQLITE_OK &&
         (code = sqlite3_step(statement)) == SQLITE_ROW) {
    code = SQLITE_OK;
    found.push_back({ColumnText(statement, 0), ColumnText(statement, 1),
                     sqlite3_column_int64(statement, 2),
                     sqlite3_column_int(statement, 3) != 0});
  }
  if (code != SQLITE_DONE) {
    return connection.Fail("changes since version " + std::to_string(since) +
                               " in " + Quoted(path_),
                           code, error);
  }
  *changes = std::move(found);
  return OBR_OK;
}

ObrStatus SqliteBackend::CommitMark(uint64_t* mark, std::string* error) {
  if (mark == nullptr) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
  const SqliteConnection& connection = *connection_;
  // data_version tells the commits of other connections (other handles,
  // processes); this backend's own commits are counted where they are made.
  sqlite3_stmt* statement = connection.statement(kDataVersion);
  StatementUse use(statement);
  int code = sqlite3_step(statement);
  if (code != SQLITE_ROW) {
    return connection.Fail("data version of " + Quoted(path_), code, error);
  }
  const int64_t dataVersion = sqlite3_column_int64(statement, 0);
  if (dataVersion != lastDataVersion_) {
    lastDataVersion_ = dataVersion;
    ++noticed_;
  }
  *mark = commits_ + noticed_;
  return OBR_OK;
}

// ---- The store's own check ----------------------------------------------

namespace {

// A check runs seldom, so its statements are prepared when it runs rather
// than with those of every open. integrity_check stops after 100 messages.
constexpr const char* kIntegrityCheckSql = "PRAGMA integrity_check";
constexpr const char* kOrphanItemsSql =
    "SELECT count(*) FROM items i WHERE NOT EXISTS "
    "(SELECT 1 FROM objects o WHERE o.name = i.name AND o.class = i.class)";

// The fault of a store of an old schema opened read-only: what its records
// hold cannot be verified.
std::string WithoutChecksums(const std::string& where) {
  return where + " has schema version 1, whose objects carry no checksums, "
         "so damage to what they hold goes unnoticed; one read-write open "
         "brings it to version " + std::to_string(kSqliteSchemaVersion);
}

// A code that says the file itself is damaged, as opposed to a failure to
// read it (memory, I/O, a lock).
bool IsDamage(int code) {
  return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB;
}

// Runs `sql` to its end and gives the first column of every row in *rows.
// The SQLite code: SQLITE_OK, or the failure, whose message then is in
// *message.
int FirstColumnOfEachRow(sqlite3* db, const char* sql,
                         std::vector<std::string>* rows, std::string* message) {
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  while (code == SQLITE_OK && (code = sqlite3_step(statement)) == SQLITE_ROW) {
    rows->push_back(ColumnText(statement, 0));
    code = SQLITE_OK;
  }
  if (code == SQLITE_DONE) code = SQLITE_OK;
  if (code != SQLITE_OK) *message = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return code;
}

}  // namespace

ObrStatus SqliteBackend::Check(std::vector<std::string>* faults,
                               std::string* error) {
  if (faults == nullptr) return OBR_ERR_PARAM;
  faults->clear();
  std::lock_guard<std::mutex> guard(mutex_);
  EndOpenSave();
  ForgetFoundObject();
  // Every prepared statement knows the connection it belongs to.
  sqlite3* db = sqlite3_db_handle(connection_->statement(kBegin));
  const std::string where = "database " + Quoted(path_);

  std::vector<std::string> rows;
  std::string message;
  int code = FirstColumnOfEachRow(db, kIntegrityCheckSql, &rows, &message);
  if (code != SQLITE_OK && !IsDamage(code)) {
    return connection_->Fail("integrity check of " + where, code, error);
  }
  if (!(rows.size() == 1 && rows[0] == "ok")) {
    // A message may run over several lines; each is a fault of its own.
    for (const std::string& row : rows) {
      size_t start = 0;
      while (start < row.size()) {
        size_t end = row.find('\n', start);
        if (end == std::string::npos) end = row.size();
        if (end > start) {
          faults->push_back("SQLite integrity check: " +
                            row.substr(start, end - start));
        }
        start = end + 1;
      }
    }
  }
  if (code != SQLITE_OK) {
    faults->push_back(
        Describe("SQLite cannot read " + where, message.c_str(), code));
    return OBR_OK;  // what follows would read the same damaged pages
  }

  rows.clear();
  code = FirstColumnOfEachRow(db, kOrphanItemsSql, &rows, &message);
  if (code != SQLITE_OK && !IsDamage(code)) {
    return connection_->Fail("check of the items of " + where, code, error);
  }
  if (code != SQLITE_OK) {
    faults->push_back(Describe("SQLite cannot read the items of " + where,
                               message.c_str(), code));
  } else if (!rows.empty() && rows[0] != "0") {
    faults->push_back(rows[0] + " item rows belong to no object");
  }
  if (!connection_->checksums()) faults->push_back(WithoutChecksums(where));
  return OBR_OK;
}

}  // namespace sefta::repo
