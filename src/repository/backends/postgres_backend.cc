#include "repository/backends/postgres_backend.h"

#if SEFTA_HAVE_LIBPQ

#include <libpq-fe.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "repository/backends/connect_info.h"
#include "repository/stored_checksum.h"

namespace sefta::repo {

namespace {

// Type OIDs of the parameters, fixed in PostgreSQL's catalog.
constexpr Oid kTextOid = 25;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt4Oid = 23;
constexpr Oid kInt8Oid = 20;

constexpr int kMaxParams = 5;

// Every statement that works on objects. All of it is prepared when the
// connection is made (and again after a reconnect); values are always bound.
enum Sql : int {
  kBegin,
  kCommit,
  kRollback,
  kUpsertObject,
  kPutItem,
  kTrimItems,
  kDeleteObject,
  kDeleteItems,
  kLoad,
  kExistsInClass,
  kExistsAnyClass,
  kForEach,
  kLockChanges,
  kStampChanges,
  kNotify,
  kObjectVersion,
  kStoreVersion,
  kChangesSince,
  kSqlCount
};

struct StatementDef {
  const char* name;
  const char* text;
  int params;
  Oid types[kMaxParams];
};

// The version of a change log row while its transaction runs: below 0,
// and keeping the row's former version v as -v - 1 (-1 for a new row), so
// that the stamp at the end still knows it. Only the writing transaction
// ever sees such a row; a second note of a pending row keeps it.
#define SEFTA_PG_PENDING_VERSION                                   \
  "CASE WHEN sefta_changes.version < 0 THEN sefta_changes.version " \
  "ELSE -sefta_changes.version - 1 END"

constexpr StatementDef kStatements[kSqlCount] = {
    {"sefta_begin", "BEGIN", 0, {}},
    {"sefta_commit", "COMMIT", 0, {}},
    {"sefta_rollback", "ROLLBACK", 0, {}},
    // The update (of the checksum of the object's items, $3) locks an
    // existing row, so writers of one object queue here and never
    // interleave their item writes.
    // An object that holds these items already (its checksum is theirs) is
    // locked all the same, but not updated, and the save is no change;
    // otherwise the object is noted in the change log as pending
    // (SEFTA_PG_PENDING_VERSION; kStampChanges gives it its version).
    {"sefta_upsert_object",
     "WITH put AS (INSERT INTO sefta_objects(class, name, checksum) "
     "VALUES($1, $2, $3) ON CONFLICT (name, class) DO UPDATE SET checksum = "
     "EXCLUDED.checksum WHERE sefta_objects.checksum IS DISTINCT FROM "
     "EXCLUDED.checksum RETURNING class, name) "
     "INSERT INTO sefta_changes(class, name, version, deleted) "
     "SELECT class, name, -1, false FROM put ON CONFLICT (name, class) "
     "DO UPDATE SET version = " SEFTA_PG_PENDING_VERSION ", deleted = false",
     3,
     {kTextOid, kTextOid, kInt8Oid}},
    {"sefta_put_item",
     "INSERT INTO sefta_items(class, name, seq, item, value) "
     "VALUES($1, $2, $3, $4, $5) ON CONFLICT (name, class, seq) "
     "DO UPDATE SET item = EXCLUDED.item, value = EXCLUDED.value",
     5,
     {kTextOid, kTextOid, kInt4Oid, kTextOid, kByteaOid}},
    {"sefta_trim_items",
     "DELETE FROM sefta_items WHERE class = $1 AND name = $2 AND seq >= $3",
     3,
     {kTextOid, kTextOid, kInt4Oid}},
    // The delete notes itself in the change log as pending (SEFTA_PG_PENDING_VERSION;
    // kStampChanges gives it its version), only when it removed an object; its
    // count of rows is that of the objects removed.
    {"sefta_delete_object",
     "WITH gone AS (DELETE FROM sefta_objects WHERE class = $1 AND name = $2 "
     "RETURNING class, name) "
     "INSERT INTO sefta_changes(class, name, version, deleted) "
     "SELECT class, name, -1, true FROM gone ON CONFLICT (name, class) "
     "DO UPDATE SET version = " SEFTA_PG_PENDING_VERSION ", deleted = true",
     2,
     {kTextOid, kTextOid}},
    // Only when the object row is gone (this transaction deleted it, or
    // there was none): a save that committed its new object after the row
    // delete found nothing keeps its items.
    {"sefta_delete_items",
     "DELETE FROM sefta_items WHERE class = $1 AND name = $2 AND NOT EXISTS "
     "(SELECT 1 FROM sefta_objects WHERE class = $1 AND name = $2)",
     2,
     {kTextOid, kTextOid}},
    {"sefta_load",
     "SELECT i.item, i.value, o.checksum FROM sefta_objects o "
     "LEFT JOIN sefta_items i ON i.class = o.class AND i.name = o.name "
     "WHERE o.class = $1 AND o.name = $2 ORDER BY i.seq",
     2,
     {kTextOid, kTextOid}},
    {"sefta_exists_in_class",
     "SELECT 1 FROM sefta_objects WHERE class = $1 AND name = $2",
     2,
     {kTextOid, kTextOid}},
    {"sefta_exists_any_class",
     "SELECT 1 FROM sefta_objects WHERE name = $1 LIMIT 1",
     1,
     {kTextOid}},
    {"sefta_for_each",
     "SELECT o.name, i.item, i.value, o.checksum FROM sefta_objects o "
     "LEFT JOIN sefta_items i ON i.class = o.class AND i.name = o.name "
     "WHERE o.class = $1 ORDER BY o.name, i.seq",
     1,
     {kTextOid}},
    // The change log. A write notes its objects as pending; at the end of
    // the transaction, under a lock that every writer of the database takes
    // last and keeps to its commit, the pending rows get the store's highest
    // version plus one (their own former versions included, which the
    // pending mark keeps). So versions grow in the order of
    // the commits, and a reader that sees one committed has seen every
    // lower one. The notification reaches every listening session at the
    // commit (none when the transaction rolls back).
    {"sefta_lock_changes", "SELECT pg_advisory_xact_lock(6000279406227179591)",
     0,
     {}},
    {"sefta_stamp_changes",
     "UPDATE sefta_changes SET version = greatest("
     "(SELECT coalesce(max(version), 0) FROM sefta_changes), "
     "(SELECT coalesce(max(-version - 1), 0) FROM sefta_changes "
     "WHERE version < 0)) + 1 WHERE version < 0",
     0,
     {}},
    {"sefta_notify", "SELECT pg_notify('sefta_changes', '')", 0, {}},
    {"sefta_object_version",
     "SELECT version, deleted FROM sefta_changes WHERE class = $1 AND "
     "name = $2",
     2,
     {kTextOid, kTextOid}},
    {"sefta_store_version",
     "SELECT coalesce(max(version), 0)::bigint, false FROM sefta_changes",
     0,
     {}},
    {"sefta_changes_since",
     "SELECT class, name, version, deleted FROM sefta_changes "
     "WHERE version > $1 ORDER BY version, class, name",
     1,
     {kInt8Oid}},
};

// The statements that differ in a store of version 1, whose objects carry
// no checksum. A session keeps that version only while it is read-only (a
// read-write open or the switch to writing upgrades the store first), so
// its saves never run.
constexpr struct {
  Sql sql;
  const char* text;
} kVersion1Sql[] = {
    {kUpsertObject,
     "INSERT INTO sefta_objects(class, name) VALUES($1, $2) "
     "ON CONFLICT (name, class) DO UPDATE SET name = EXCLUDED.name"},
    {kLoad,
     "SELECT i.item, i.value, NULL::bigint FROM sefta_objects o "
     "LEFT JOIN sefta_items i ON i.class = o.class AND i.name = o.name "
     "WHERE o.class = $1 AND o.name = $2 ORDER BY i.seq"},
    {kForEach,
     "SELECT o.name, i.item, i.value, NULL::bigint FROM sefta_objects o "
     "LEFT JOIN sefta_items i ON i.class = o.class AND i.name = o.name "
     "WHERE o.class = $1 ORDER BY o.name, i.seq"},
};

// The statements that differ in a store before version 3, which has no
// change log. A session keeps such a version only while it is read-only,
// and refuses the version calls (ChangeVersion), so the statements on the
// log are prepared as constants and never run.
constexpr struct {
  Sql sql;
  const char* text;
} kVersion2Sql[] = {
    {kDeleteObject, "DELETE FROM sefta_objects WHERE class = $1 AND name = $2"},
    {kUpsertObject,
     "INSERT INTO sefta_objects(class, name, checksum) VALUES($1, $2, $3) "
     "ON CONFLICT (name, class) DO UPDATE SET checksum = EXCLUDED.checksum"},
    {kStampChanges, "SELECT 0"},
    {kObjectVersion, "SELECT 0"},
    {kStoreVersion, "SELECT 0"},
    {kChangesSince, "SELECT 0"},
};

// The text of `def` for a store of `version`.
const char* StatementText(const StatementDef& def, int version) {
  if (version == 1) {
    for (const auto& old : kVersion1Sql) {
      if (&kStatements[old.sql] == &def) return old.text;
    }
  }
  if (version < 3) {
    for (const auto& old : kVersion2Sql) {
      if (&kStatements[old.sql] == &def) return old.text;
    }
  }
  return def.text;
}

// The change log of version 3 (a new store's and an upgrade's): one row
// per object that a save or delete has changed, with the version of its
// last change.
constexpr const char* kCreateChangesTable =
    "CREATE TABLE IF NOT EXISTS sefta_changes("
    " name TEXT COLLATE \"C\" NOT NULL, class TEXT COLLATE \"C\" NOT NULL,"
    " version BIGINT NOT NULL, deleted BOOLEAN NOT NULL,"
    " PRIMARY KEY(name, class))";
constexpr const char* kCreateChangesIndex =
    "CREATE INDEX IF NOT EXISTS sefta_changes_by_version"
    " ON sefta_changes(version)";

// What the first read-write open runs, in one transaction under the
// advisory lock. Texts are COLLATE "C" so that names sort byte by byte.
constexpr const char* kCreateSchema[] = {
    "CREATE TABLE IF NOT EXISTS sefta_meta("
    " key TEXT COLLATE \"C\" PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sefta_objects("
    " name TEXT COLLATE \"C\" NOT NULL, class TEXT COLLATE \"C\" NOT NULL,"
    " checksum BIGINT, PRIMARY KEY(name, class))",
    "CREATE TABLE IF NOT EXISTS sefta_items("
    " name TEXT COLLATE \"C\" NOT NULL, class TEXT COLLATE \"C\" NOT NULL,"
    " seq INTEGER NOT NULL, item TEXT COLLATE \"C\" NOT NULL,"
    " value BYTEA NOT NULL, PRIMARY KEY(name, class, seq))",
    kCreateChangesTable,
    kCreateChangesIndex,
};

// Which of our tables the connection's current schema holds, and that
// schema's name (null when the search path names no existing schema).
constexpr const char* kSchemaState =
    "SELECT current_schema(),"
    " count(*) FILTER (WHERE tablename = 'sefta_meta'),"
    " count(*) FILTER (WHERE tablename IN ('sefta_objects', 'sefta_items'))"
    " FROM pg_catalog.pg_tables WHERE schemaname = current_schema()";
constexpr const char* kReadMeta =
    "SELECT key, value FROM sefta_meta"
    " WHERE key IN ('application', 'schema_version')";
constexpr const char* kWriteMeta =
    "INSERT INTO sefta_meta(key, value) VALUES ('application', $1),"
    " ('schema_version', $2) ON CONFLICT (key) DO NOTHING";
constexpr const char* kTakeSchemaLock = "SELECT pg_advisory_xact_lock($1)";
// The upgrade from version 1: the checksum column, the rows it is computed
// from (object by object, items in order), and the checksums written back
// in batches of kUpgradeBatch objects per statement.
constexpr const char* kAddChecksum =
    "ALTER TABLE sefta_objects ADD COLUMN checksum BIGINT";
constexpr const char* kReadAllItems =
    "SELECT o.class, o.name, i.item, i.value FROM sefta_objects o "
    "LEFT JOIN sefta_items i ON i.class = o.class AND i.name = o.name "
    "ORDER BY o.class, o.name, i.seq";
constexpr const char* kSetVersion =
    "UPDATE sefta_meta SET value = $1 WHERE key = 'schema_version'";
constexpr size_t kUpgradeBatch = 500;

constexpr const char* kApplication = "sefta";

struct PgResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// libpq's messages end in a newline and may run over several lines.
std::string OneLine(const char* message) {
  std::string out;
  bool space = false;
  for (const char* p = message != nullptr ? message : ""; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(*p);
  }
  return out.empty() ? "no message from libpq" : out;
}

// Bound values of one statement: every one in binary form with its length,
// so that bytes pass unchanged and no value is ever read as SQL.
class Params {
 public:
  Params() = default;
  // Values may point into the object itself.
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  Params& Text(std::string_view text) { return Add(text.data(), text.size()); }
  Params& Bytes(std::string_view bytes) {
    return Add(bytes.data(), bytes.size());
  }
  Params& Int4(uint32_t value) {
    char* slot = ints_[count_];
    slot[0] = static_cast<char>(value >> 24);
    slot[1] = static_cast<char>(value >> 16);
    slot[2] = static_cast<char>(value >> 8);
    slot[3] = static_cast<char>(value);
    return Add(slot, 4);
  }
  // A bigint in binary form.
  Params& BigInt(int64_t value) {
    char* slot = int8s_[count_];
    for (int i = 0; i < 8; ++i) {
      slot[i] =
          static_cast<char>(static_cast<uint64_t>(value) >> (56 - 8 * i));
    }
    return Add(slot, 8);
  }
  Params& Int8(int64_t value) {
    int8_ = std::to_string(value);
    values_[count_] = int8_.c_str();
    lengths_[count_] = 0;
    formats_[count_] = 0;  // text form; only for the constant lock key
    ++count_;
    return *this;
  }

  int count() const { return count_; }
  const char* const* values() const { return values_; }
  const int* lengths() const { return lengths_; }
  const int* formats() const { return formats_; }
  // A value longer than the protocol's 2 GiB limit was given.
  bool tooLong() const { return tooLong_; }

 private:
  Params& Add(const char* data, size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) tooLong_ = true;
    values_[count_] = data;
    lengths_[count_] = tooLong_ ? 0 : static_cast<int>(size);
    formats_[count_] = 1;
    ++count_;
    return *this;
  }

  int count_ = 0;
  const char* values_[kMaxParams] = {};
  int lengths_[kMaxParams] = {};
  int formats_[kMaxParams] = {};
  char ints_[kMaxParams][4] = {};
  char int8s_[kMaxParams][8] = {};
  std::string int8_;
  bool tooLong_ = false;
};

std::string ValueAt(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column),
                     static_cast<size_t>(PQgetlength(result, row, column)));
}

std::string_view ViewAt(const PGresult* result, int row, int column) {
  return std::string_view(
      PQgetvalue(result, row, column),
      static_cast<size_t>(PQgetlength(result, row, column)));
}

// A bigint of a binary result; false for NULL (or a value of another size).
bool BigIntAt(const PGresult* result, int row, int column, int64_t* out) {
  if (PQgetisnull(result, row, column) ||
      PQgetlength(result, row, column) != 8) {
    return false;
  }
  const auto* bytes =
      reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  *out = static_cast<int64_t>(value);
  return true;
}

// Why the items of a loaded object do not match its stored checksum
// (column `column` of `row`); empty when they do.
std::string CheckAgainstRow(const PGresult* result, int row, int column,
                            const ItemsChecksum& checksum) {
  int64_t stored = 0;
  const bool have = BigIntAt(result, row, column, &stored);
  return ChecksumFault(have ? &stored : nullptr, checksum.value());
}

// The outcome of one try of a call.
struct Attempt {
  ObrStatus status = OBR_OK;
  // "<what>: <cause>", and the cause alone.
  std::string error;
  std::string cause;
  // The connection broke: the call may be tried once more after a reconnect.
  bool lost = false;
  // A serialization failure or a deadlock: the call may be tried again.
  bool retryable = false;
  // The connection broke while a COMMIT was on its way: it may have been
  // carried out.
  bool commitInDoubt = false;
  // The server is read-only (a standby): the call may be tried once more on
  // a new connection, which may find the primary.
  bool readOnlyServer = false;
};

bool IsConnectionState(std::string_view sqlstate) {
  // Class 08: connection exceptions; 57P01-57P03: the server shut down,
  // crashed, or is not yet accepting connections.
  return sqlstate.starts_with("08") || sqlstate == "57P01" ||
         sqlstate == "57P02" || sqlstate == "57P03";
}

ObrStatus StatusOf(std::string_view sqlstate) {
  if (sqlstate == "25006") return OBR_ERR_READONLY;
  if (sqlstate == "53200") return OBR_ERR_MEMORY;
  if (sqlstate.starts_with("22") || sqlstate.starts_with("54")) {
    return OBR_ERR_PARAM;
  }
  if (sqlstate == "42P01") return OBR_ERR_FORMAT;  // a table is gone
  return OBR_ERR_IO;
}

void Backoff(int tries) {
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  const int ceiling = std::min(50, 1 << std::min(tries, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(
      1 + static_cast<int>(random() % static_cast<unsigned>(ceiling))));
}

}  // namespace

// One libpq connection with its prepared statements.
class PgSession {
 public:
  // Connects and configures; the connection text is used here only and not
  // kept.
  static ObrStatus Connect(const std::string& connectInfo,
                           std::unique_ptr<PgSession>* out, std::string* error);
  ~PgSession() { PQfinish(conn_); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // "server postgresql://user:***@host/db".
  const std::string& where() const { return where_; }
  bool connected() const {
    return !broken_ && PQstatus(conn_) == CONNECTION_OK;
  }
  // After a failure that means the connection is gone even while libpq has
  // not noticed yet.
  void MarkBroken() { broken_ = true; }
  // Connects again with the same parameters and prepares the statements;
  // false with the cause in *why.
  bool Reconnect(std::string* why);

  // Runs a prepared statement; results come in binary form.
  PgResult Exec(Sql sql, const Params& params = Params()) const;
  // One statement of a pipeline and the result status it must have.
  struct Step {
    Sql sql;
    const Params* params;
    ExecStatusType expected;
  };
  // Runs the statements in one round trip (libpq's pipeline mode): the
  // server runs them in order and skips the rest after a failure. The
  // results, in order, go to *results; the Attempt is the first statement
  // that did not give its expected status. A pipeline that cannot be sent
  // or read to its end leaves the connection marked broken.
  Attempt RunPipeline(const std::string& what, const std::vector<Step>& steps,
                      std::vector<PgResult>* results);
  // Starts a prepared statement whose rows then come one by one.
  bool SendSingleRow(Sql sql, const Params& params) const;
  PGresult* NextResult() const { return PQgetResult(conn_); }
  // Runs a constant statement that is not prepared (text results), for the
  // rare calls, such as a check, that do not merit a statement prepared on
  // every connection.
  PgResult RunUnprepared(const char* sql) const { return Run(sql); }

  // The failure that `result` (null: the connection's last) reports, as an
  // Attempt naming `what`.
  Attempt Failure(const std::string& what, const PGresult* result) const;
  // Ok when `result` has the status `expected`, the failure otherwise.
  Attempt Check(const std::string& what, const PGresult* result,
                ExecStatusType expected) const;
  // Rolls back the open transaction, if there is one on a live connection.
  void RollbackIfOpen() const;
  // A text of libpq or the server with every password the connection holds
  // hidden, and every piece of one (SecretTexts).
  std::string Masked(std::string_view text) const;

  // Makes sure the database holds a store of ours, creating it when
  // `create` is set, and prepares the statements for its version. A
  // writable session (`create`) brings a store of an older version to the
  // current one first.
  ObrStatus EnsureSchema(bool create, std::string* error);
  // Brings a store of version 1 to the current version (Upgrade) and
  // prepares the statements anew: for the switch of a read-only session
  // to writing.
  ObrStatus UpgradeForWriting(std::string* error);
  // Whether the store's objects carry checksums (version 2 on).
  bool checksums() const { return version_ >= 2; }
  // Whether the store keeps change versions (version 3 on).
  bool versions() const { return version_ >= 3; }
  int version() const { return version_; }

  // Counts the notifications of the change channel that libpq has read
  // (during any call) and frees them, so that a session that listens but
  // is not asked keeps none.
  void DrainNotifications();
  // LISTENs on the change channel unless the connection does already (a
  // new connection counts as a change: what came before it is unknown),
  // reads what the socket holds without waiting, and gives the count of
  // notifications so far in *mark.
  Attempt CommitMark(const std::string& what, uint64_t* mark);

 private:
  PgSession(PGconn* conn, std::string where)
      : conn_(conn), where_(std::move(where)) {}
  ObrStatus PrepareAll(std::string* why);
  // Runs a constant statement of the open (text results).
  PgResult Run(const char* sql, const Params& params = Params()) const;
  ObrStatus OpenFailure(const std::string& what, const PGresult* result,
                        std::string* error) const;
  ObrStatus CreateSchema(std::string* error);
  // Adds the checksum column to a store of version 1 and fills it, in one
  // transaction under the schema lock; another session may have done so
  // meanwhile, which the version read inside says.
  ObrStatus Upgrade(std::string* error);
  // The store's application and version as sefta_meta says.
  ObrStatus ReadMeta(std::string* application, std::string* version,
                     std::string* error);

  PGconn* conn_;
  const std::string where_;
  bool broken_ = false;
  // The schema version of the store, known once EnsureSchema succeeded.
  int version_ = 0;
  // The connection LISTENs on the change channel; the notifications
  // counted (CommitMark).
  bool listening_ = false;
  uint64_t noticed_ = 0;
};

ObrStatus PgSession::Connect(const std::string& connectInfo,
                             std::unique_ptr<PgSession>* out,
                             std::string* error) {
  // Keywords before "dbname" are defaults that the URI overrides. The
  // connect timeout is set only when the environment does not set one, so
  // that libpq's own variables keep their meaning.
  const std::string timeout = std::to_string(kPostgresConnectTimeoutSeconds);
  const char* keywords[4] = {};
  const char* values[4] = {};
  int n = 0;
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    keywords[n] = "connect_timeout";
    values[n++] = timeout.c_str();
  }
  keywords[n] = "fallback_application_name";
  values[n++] = kApplication;
  keywords[n] = "dbname";
  values[n++] = connectInfo.c_str();
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) {
    if (error != nullptr) *error = "no memory for a PostgreSQL connection";
    return OBR_ERR_MEMORY;
  }
  std::unique_ptr<PgSession> session(
      new PgSession(conn, "server " + MaskConnectInfo(connectInfo)));
  // Notices ("relation already exists, skipping") are no failures, and the
  // library writes nothing to the process's streams.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn) != CONNECTION_OK) {
    if (error != nullptr) {
      *error = "cannot connect to " + session->where() + ": " +
               session->Masked(
                   MaskSecretsIn(OneLine(PQerrorMessage(conn)), connectInfo));
    }
    return OBR_ERR_IO;
  }
  *out = std::move(session);
  return OBR_OK;
}

bool PgSession::Reconnect(std::string* why) {
  // A new connection listens on nothing.
  listening_ = false;
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) {
    *why = Masked(OneLine(PQerrorMessage(conn_)));
    return false;
  }
  broken_ = false;
  return PrepareAll(why) == OBR_OK;
}

ObrStatus PgSession::PrepareAll(std::string* why) {
  for (const StatementDef& def : kStatements) {
    PgResult result(PQprepare(conn_, def.name, StatementText(def, version_),
                              def.params, def.types));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      Attempt failure = Failure(std::string("cannot prepare ") + def.name +
                                    " on " + where_,
                                result.get());
      if (failure.lost) MarkBroken();
      *why = failure.error;
      return failure.status;
    }
  }
  return OBR_OK;
}

PgResult PgSession::Exec(Sql sql, const Params& params) const {
  return PgResult(PQexecPrepared(conn_, kStatements[sql].name, params.count(),
                                 params.values(), params.lengths(),
                                 params.formats(), 1));
}

bool PgSession::SendSingleRow(Sql sql, const Params& params) const {
  if (PQsendQueryPrepared(conn_, kStatements[sql].name, params.count(),
                          params.values(), params.lengths(), params.formats(),
                          1) == 0) {
    return false;
  }
  PQsetSingleRowMode(conn_);
  return true;
}

Attempt PgSession::RunPipeline(const std::string& what,
                               const std::vector<Step>& steps,
                               std::vector<PgResult>* results) {
  results->clear();
  if (PQenterPipelineMode(conn_) != 1) return Failure(what, nullptr);
  size_t sent = 0;
  while (sent < steps.size()) {
    const Step& step = steps[sent];
    if (PQsendQueryPrepared(conn_, kStatements[step.sql].name,
                            step.params->count(), step.params->values(),
                            step.params->lengths(), step.params->formats(),
                            1) != 1) {
      break;
    }
    ++sent;
  }
  if (sent < steps.size() || PQpipelineSync(conn_) != 1) {
    // What the server has of the pipeline is unknown: the connection is
    // made anew before its next use.
    Attempt failure = Failure(what, nullptr);
    failure.lost = true;
    failure.status = OBR_ERR_IO;
    MarkBroken();
    PQexitPipelineMode(conn_);
    return failure;
  }
  // Each statement's result is followed by a null; the sync point ends the
  // pipeline. The bound only guards against a connection that breaks while
  // libpq keeps answering null.
  Attempt failure;
  for (size_t guard = 0; guard < 4 * (steps.size() + 1); ++guard) {
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) {
      if (PQstatus(conn_) != CONNECTION_OK) break;
      continue;
    }
    PgResult result(raw);
    const ExecStatusType state = PQresultStatus(raw);
    if (state == PGRES_PIPELINE_SYNC) break;
    const size_t index = results->size();
    if (index >= steps.size()) continue;
    if (state != steps[index].expected && failure.status == OBR_OK) {
      failure = Failure(what, raw);
    }
    results->push_back(std::move(result));
  }
  if (PQexitPipelineMode(conn_) != 1 || results->size() < steps.size()) {
    if (failure.status == OBR_OK) {
      failure = Failure(what, nullptr);
      failure.status = OBR_ERR_IO;
    }
    failure.lost = true;
    failure.status = OBR_ERR_IO;
    MarkBroken();
  }
  return failure;
}

PgResult PgSession::Run(const char* sql, const Params& params) const {
  return PgResult(PQexecParams(conn_, sql, params.count(), nullptr,
                               params.values(), params.lengths(),
                               params.formats(), 0));
}

Attempt PgSession::Failure(const std::string& what,
                           const PGresult* result) const {
  Attempt attempt;
  const char* state =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state != nullptr ? state : "";
  const char* primary = result != nullptr
                            ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)
                            : nullptr;
  std::string message = Masked(primary != nullptr
                                   ? OneLine(primary)
                                   : OneLine(PQerrorMessage(conn_)));
  if (sqlstate.empty() && PQstatus(conn_) == CONNECTION_OK) {
    // A statement sent to a server that has gone without a word (a crash,
    // an immediate shutdown) fails in libpq's write, which libpq reports in
    // a result while the connection still counts as made; reading what the
    // socket holds, the end of the stream, settles it.
    PQconsumeInput(conn_);
  }
  attempt.lost = PQstatus(conn_) != CONNECTION_OK || IsConnectionState(sqlstate);
  attempt.retryable = sqlstate == "40001" || sqlstate == "40P01";
  attempt.readOnlyServer = sqlstate == "25006";
  attempt.status = attempt.lost ? OBR_ERR_IO : StatusOf(sqlstate);
  if (!sqlstate.empty()) message += " (SQLSTATE " + sqlstate + ")";
  attempt.cause = message;
  attempt.error = what + ": " + message;
  return attempt;
}

Attempt PgSession::Check(const std::string& what, const PGresult* result,
                         ExecStatusType expected) const {
  if (result != nullptr && PQresultStatus(result) == expected) return Attempt();
  return Failure(what, result);
}

std::string PgSession::Masked(std::string_view text) const {
  // The passwords as libpq holds them for the connection: from the
  // connection text, or from PGPASSWORD. They are asked for each time, so
  // that no copy of them is kept beside libpq's own.
  std::vector<std::string> passwords;
  if (PQconninfoOption* options = PQconninfo(conn_)) {
    for (const PQconninfoOption* option = options;
         option->keyword != nullptr; ++option) {
      std::string_view keyword = option->keyword;
      if (option->val != nullptr && option->val[0] != '\0' &&
          keyword.ends_with("password")) {
        passwords.emplace_back(option->val);
      }
    }
    PQconninfoFree(options);
  }
  if (passwords.empty()) return std::string(text);
  return MaskTexts(text, SecretTexts(std::move(passwords)));
}

void PgSession::DrainNotifications() {
  while (PGnotify* notification = PQnotifies(conn_)) {
    PQfreemem(notification);
    ++noticed_;
  }
}

Attempt PgSession::CommitMark(const std::string& what, uint64_t* mark) {
  if (!listening_) {
    PgResult result = Run("LISTEN sefta_changes");
    Attempt attempt = Check(what, result.get(), PGRES_COMMAND_OK);
    if (attempt.status != OBR_OK) return attempt;
    listening_ = true;
    ++noticed_;
  }
  if (PQconsumeInput(conn_) != 1) {
    Attempt attempt = Failure(what, nullptr);
    attempt.lost = true;
    attempt.status = OBR_ERR_IO;
    return attempt;
  }
  DrainNotifications();
  *mark = noticed_;
  return Attempt();
}

void PgSession::RollbackIfOpen() const {
  if (PQstatus(conn_) != CONNECTION_OK) return;
  PGTransactionStatusType state = PQtransactionStatus(conn_);
  if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
    PgResult ignored = Exec(kRollback);
  }
}

ObrStatus PgSession::OpenFailure(const std::string& what,
                                 const PGresult* result,
                                 std::string* error) const {
  Attempt failure = Failure(what + " " + where_, result);
  if (error != nullptr) *error = failure.error;
  RollbackIfOpen();
  return failure.status;
}

ObrStatus PgSession::CreateSchema(std::string* error) {
  const std::string what = "cannot create the store on";
  PgResult result = Run("BEGIN");
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return OpenFailure(what, result.get(), error);
  }
  // Concurrent first opens queue on the lock; CREATE ... IF NOT EXISTS
  // alone is not safe against a creator in another session.
  result = Run(kTakeSchemaLock, Params().Int8(kPostgresSchemaLockKey));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return OpenFailure(what, result.get(), error);
  }
  result = Run(kSchemaState);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return OpenFailure(what, result.get(), error);
  }
  const bool haveMeta = std::atoi(PQgetvalue(result.get(), 0, 1)) > 0;
  const bool haveTables = std::atoi(PQgetvalue(result.get(), 0, 2)) > 0;
  if (!haveMeta && haveTables) {
    RollbackIfOpen();
    if (error != nullptr) {
      *error = where_ +
               " holds tables sefta_objects or sefta_items without "
               "sefta_meta: they are not a sefta store, and are left alone";
    }
    return OBR_ERR_FORMAT;
  }
  for (const char* sql : kCreateSchema) {
    result = Run(sql);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return OpenFailure(what, result.get(), error);
    }
  }
  const std::string application = kApplication;
  const std::string version = std::to_string(kPostgresSchemaVersion);
  result = Run(kWriteMeta, Params().Text(application).Text(version));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return OpenFailure(what, result.get(), error);
  }
  result = Run("COMMIT");
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return OpenFailure(what, result.get(), error);
  }
  return OBR_OK;
}

ObrStatus PgSession::EnsureSchema(bool create, std::string* error) {
  PgResult result = Run(kSchemaState);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return OpenFailure("cannot read the tables of", result.get(), error);
  }
  if (PQgetisnull(result.get(), 0, 0)) {
    if (error != nullptr) {
      *error = where_ +
               " has no current schema: its search_path names no "
               "existing schema";
    }
    return OBR_ERR_FORMAT;
  }
  const std::string schema = PQgetvalue(result.get(), 0, 0);
  bool haveMeta = std::atoi(PQgetvalue(result.get(), 0, 1)) > 0;
  if (!haveMeta && create) {
    ObrStatus status = CreateSchema(error);
    if (status != OBR_OK) return status;
    haveMeta = true;
  }
  if (!haveMeta) {
    if (error != nullptr) {
      *error = where_ + " holds no store in schema " + Quoted(schema) +
               " yet; open it read-write first";
    }
    return OBR_ERR_FORMAT;
  }

  std::string application;
  std::string version;
  ObrStatus status = ReadMeta(&application, &version, error);
  if (status != OBR_OK) return status;
  const int number = std::atoi(version.c_str());
  if (application != kApplication || number < 1) {
    if (error != nullptr) {
      *error = where_ + " schema " + Quoted(schema) +
               " is not a sefta store (application " + Quoted(application) +
               ", schema version " + Quoted(version) + ")";
    }
    return OBR_ERR_FORMAT;
  }
  if (number > kPostgresSchemaVersion) {
    if (error != nullptr) {
      *error = where_ + " schema " + Quoted(schema) + " has schema version " +
               version + ", newer than version " +
               std::to_string(kPostgresSchemaVersion) +
               " that this library knows; it is not opened";
    }
    return OBR_ERR_FORMAT;
  }
  if (number < kPostgresSchemaVersion && create) {
    return UpgradeForWriting(error);
  }
  version_ = number;
  std::string why;
  status = PrepareAll(&why);
  if (status != OBR_OK && error != nullptr) *error = why;
  return status;
}

ObrStatus PgSession::ReadMeta(std::string* application, std::string* version,
                              std::string* error) {
  PgResult result = Run(kReadMeta);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return OpenFailure("cannot read the store's version on", result.get(),
                       error);
  }
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    const std::string key = PQgetvalue(result.get(), row, 0);
    (key == "application" ? *application : *version) =
        PQgetvalue(result.get(), row, 1);
  }
  return OBR_OK;
}

ObrStatus PgSession::UpgradeForWriting(std::string* error) {
  ObrStatus status = Upgrade(error);
  if (status != OBR_OK) return status;
  // A session that was read-only has the statements of the old version.
  PgResult result = Run("DEALLOCATE ALL");
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return OpenFailure("cannot drop the statements of version 1 on",
                       result.get(), error);
  }
  std::string why;
  status = PrepareAll(&why);
  if (status != OBR_OK && error != nullptr) *error = why;
  return status;
}

ObrStatus PgSession::Upgrade(std::string* error) {
  const std::string what = "cannot upgrade the store to schema version " +
                           std::to_string(kPostgresSchemaVersion) + " on";
  PgResult result = Run("BEGIN");
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return OpenFailure(what, result.get(), error);
  }
  result = Run(kTakeSchemaLock, Params().Int8(kPostgresSchemaLockKey));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return OpenFailure(what, result.get(), error);
  }
  std::string application;
  std::string version;
  ObrStatus status = ReadMeta(&application, &version, error);
  if (status != OBR_OK) return status;
  if (std::atoi(version.c_str()) >= kPostgresSchemaVersion) {
    // Another session upgraded it while this one waited for the lock. (Not
    // RollbackIfOpen: an opening session has no statements prepared yet.)
    result = Run("ROLLBACK");
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return OpenFailure(what, result.get(), error);
    }
    version_ = std::atoi(version.c_str());
    return OBR_OK;
  }
  if (std::atoi(version.c_str()) < 2) {
    result = Run(kAddChecksum);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return OpenFailure(what, result.get(), error);
    }

    // The checksum of every object over its items as they are stored, read
    // row by row so that a large store never sits in memory whole.
    struct Checked {
      std::string classPath;
      std::string name;
      int64_t checksum;
    };
    std::vector<Checked> checked;
    if (PQsendQueryParams(conn_, kReadAllItems, 0, nullptr, nullptr, nullptr,
                          nullptr, 1) == 0) {
      return OpenFailure(what, nullptr, error);
    }
    PQsetSingleRowMode(conn_);
    ItemsChecksum checksum;
    Attempt failure;
    while (PGresult* raw = PQgetResult(conn_)) {
      PgResult row(raw);
      const ExecStatusType state = PQresultStatus(raw);
      if (state == PGRES_TUPLES_OK) continue;
      if (state != PGRES_SINGLE_TUPLE) {
        if (failure.status == OBR_OK) failure = Failure(what + " " + where_, raw);
        continue;
      }
      if (failure.status != OBR_OK) continue;
      const std::string_view classPath = ViewAt(raw, 0, 0);
      const std::string_view name = ViewAt(raw, 0, 1);
      if (checked.empty() || checked.back().classPath != classPath ||
          checked.back().name != name) {
        if (!checked.empty()) checked.back().checksum = checksum.value();
        checked.push_back({std::string(classPath), std::string(name), 0});
        checksum = ItemsChecksum();
      }
      if (!PQgetisnull(raw, 0, 2)) {
        checksum.Add(ViewAt(raw, 0, 2), ViewAt(raw, 0, 3));
      }
    }
    if (!checked.empty()) checked.back().checksum = checksum.value();
    if (failure.status != OBR_OK) {
      if (error != nullptr) *error = failure.error;
      RollbackIfOpen();
      return failure.status;
    }

    // Batches of objects per statement: a round trip per object would make
    // the upgrade of a large store over a network take minutes.
    for (size_t first = 0; first < checked.size(); first += kUpgradeBatch) {
      const size_t count = std::min(kUpgradeBatch, checked.size() - first);
      std::string sql = "UPDATE sefta_objects AS o SET checksum = v.checksum "
                        "FROM (VALUES ";
      std::vector<const char*> values;
      std::vector<int> lengths;
      std::vector<int> formats;
      std::vector<Oid> types;
      std::vector<std::string> numbers;
      numbers.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        const Checked& object = checked[first + i];
        const size_t n = 3 * i;
        if (i > 0) sql += ", ";
        sql += "($" + std::to_string(n + 1) + ", $" + std::to_string(n + 2) +
               ", $" + std::to_string(n + 3) + ")";
        numbers.push_back(std::to_string(object.checksum));
        const std::string* texts[] = {&object.classPath, &object.name,
                                      &numbers.back()};
        for (const std::string* text : texts) {
          values.push_back(text->c_str());
          lengths.push_back(static_cast<int>(text->size()));
          formats.push_back(1);
        }
        formats.back() = 0;  // the checksum as decimal text
        types.insert(types.end(), {kTextOid, kTextOid, kInt8Oid});
      }
      sql += ") AS v(class, name, checksum) WHERE o.class = v.class COLLATE "
             "\"C\" AND o.name = v.name COLLATE \"C\"";
      result = PgResult(PQexecParams(conn_, sql.c_str(),
                                     static_cast<int>(values.size()),
                                     types.data(), values.data(), lengths.data(),
                                     formats.data(), 0));
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        return OpenFailure(what, result.get(), error);
      }
    }
  }
  for (const char* sql : {kCreateChangesTable, kCreateChangesIndex}) {
    result = Run(sql);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return OpenFailure(what, result.get(), error);
    }
  }
  const std::string newVersion = std::to_string(kPostgresSchemaVersion);
  result = Run(kSetVersion, Params().Text(newVersion));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return OpenFailure(what, result.get(), error);
  }
  result = Run("COMMIT");
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return OpenFailure(what, result.get(), error);
  }
  version_ = kPostgresSchemaVersion;
  return OBR_OK;
}

// ---- PostgresBackend -------------------------------------------------------

namespace {

// Adds to a pipeline the statements that replace the object whole: the
// upsert of its row with the checksum of its items (which locks it), one
// upsert per item and the trim of items beyond `count`. *params keeps the
// values the steps point to. The
// index of the first item longer than the protocol takes (2 GiB), where
// the steps end; `count` when all fit.
size_t AddSaveSteps(std::string_view classPath, std::string_view name,
                    const ItemBytes* items, size_t count,
                    std::deque<Params>* params,
                    std::vector<PgSession::Step>* steps) {
  params->emplace_back().Text(classPath).Text(name).BigInt(
      ChecksumOfItems(items, count));
  steps->push_back({kUpsertObject, &params->back(), PGRES_COMMAND_OK});
  for (size_t seq = 0; seq < count; ++seq) {
    Params& item = params->emplace_back();
    item.Text(classPath)
        .Text(name)
        .Int4(static_cast<uint32_t>(seq))
        .Text(items[seq].name)
        .Bytes(items[seq].bytes);
    if (item.tooLong()) return seq;
    steps->push_back({kPutItem, &item, PGRES_COMMAND_OK});
  }
  params->emplace_back().Text(classPath).Text(name).Int4(
      static_cast<uint32_t>(count));
  steps->push_back({kTrimItems, &params->back(), PGRES_COMMAND_OK});
  return count;
}

// Adds the steps that end every write transaction before its COMMIT: the
// writers' lock on the change log, the versions of the objects the
// transaction noted, and the notification of the commit.
void AddChangeSteps(const Params& none, std::vector<PgSession::Step>* steps) {
  steps->push_back({kLockChanges, &none, PGRES_TUPLES_OK});
  steps->push_back({kStampChanges, &none, PGRES_COMMAND_OK});
  steps->push_back({kNotify, &none, PGRES_TUPLES_OK});
}

}  // namespace

namespace {

// Runs `body` (an Attempt(bool commitWasInDoubt)) with the rules of the
// header: one reconnect and one more try after a lost connection or a
// read-only server, and up to kPostgresMaxTries tries while the server
// reports serialization failures or deadlocks.
template <typename Body>
ObrStatus RunCall(PgSession& session, const std::string& what,
                  std::string* error, Body&& body) {
  bool reconnected = false;
  bool inDoubt = false;
  std::string lostBecause;
  session.DrainNotifications();
  for (int tries = 1;; ++tries) {
    if (!session.connected()) {
      std::string why;
      if (reconnected || !session.Reconnect(&why)) {
        if (error != nullptr) {
          *error = what + ": the connection to the server is lost" +
                   (lostBecause.empty() ? "" : " (" + lostBecause + ")") +
                   " and reconnecting failed: " +
                   (why.empty() ? lostBecause : why);
        }
        return OBR_ERR_IO;
      }
      reconnected = true;
    }
    Attempt attempt = body(inDoubt);
    if (attempt.status == OBR_OK) return OBR_OK;
    if (attempt.readOnlyServer && !reconnected) {
      // A connection text with several hosts reaches a standby when the
      // primary is away, and stays there once the primary is back: a new
      // connection walks the hosts from the first again. Should it fail,
      // the call reports the read-only server, and the next call tries
      // again.
      session.MarkBroken();
      std::string why;
      if (!session.Reconnect(&why)) {
        if (error != nullptr) *error = attempt.error;
        return attempt.status;
      }
      reconnected = true;
      continue;
    }
    if (attempt.lost) {
      session.MarkBroken();
      if (!reconnected) {
        inDoubt = inDoubt || attempt.commitInDoubt;
        lostBecause = attempt.cause;
        continue;
      }
    } else if (attempt.retryable && tries < kPostgresMaxTries) {
      Backoff(tries);
      continue;
    }
    if (error != nullptr) *error = attempt.error;
    return attempt.status;
  }
}

}  // namespace

ObrStatus PostgresBackend::Open(const std::string& connectInfo, uint32_t mode,
                                std::unique_ptr<StorageBackend>* out,
                                std::string* error) {
  if (out == nullptr) return OBR_ERR_PARAM;
  out->reset();
  if (mode != OBR_MODE_READWRITE && mode != OBR_MODE_READONLY) {
    if (error != nullptr)
      *error = "unknown repository mode " + std::to_string(mode);
    return OBR_ERR_PARAM;
  }
  if (connectInfo.find('\0') != std::string::npos) {
    if (error != nullptr) *error = "the connection text holds a zero byte";
    return OBR_ERR_PARAM;
  }
  std::unique_ptr<PgSession> session;
  ObrStatus status = PgSession::Connect(connectInfo, &session, error);
  if (status != OBR_OK) return status;
  const bool writable = mode == OBR_MODE_READWRITE;
  status = session->EnsureSchema(writable, error);
  if (status != OBR_OK) return status;
  out->reset(new PostgresBackend(std::move(session), writable));
  return OBR_OK;
}

PostgresBackend::PostgresBackend(std::unique_ptr<PgSession> session,
                                 bool writable)
    : session_(std::move(session)), writable_(writable) {}

PostgresBackend::~PostgresBackend() = default;

ObrStatus PostgresBackend::Load(const std::string& classPath,
                                const std::string& name, StoredObject* out,
                                std::string* error) {
  if (out == nullptr) return OBR_ERR_PARAM;
  StoredObject object{classPath, name, {}};
  ObrStatus status = LoadItems(
      classPath, name,
      [&object](std::string_view item, std::string_view bytes) {
        object.items.push_back({std::string(item), std::string(bytes)});
        return OBR_OK;
      },
      error);
  if (status == OBR_OK) *out = std::move(object);
  return status;
}

ObrStatus PostgresBackend::LoadItems(const std::string& classPath,
                                     const std::string& name,
                                     const ItemSink& sink,
                                     std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  const std::string what = "load of " + Quoted(name) + " of class " +
                           Quoted(classPath) + " from " + session.where();
  return RunCall(session, what, error, [&](bool) {
    PgResult result = session.Exec(kLoad, Params().Text(classPath).Text(name));
    Attempt attempt = session.Check(what, result.get(), PGRES_TUPLES_OK);
    if (attempt.status != OBR_OK) return attempt;
    const int rows = PQntuples(result.get());
    if (rows == 0) {
      attempt.status = OBR_ERR_NOT_FOUND;
      attempt.error =
          "no object " + Quoted(name) + " of class " + Quoted(classPath);
      return attempt;
    }
    // The result is whole before the sink sees an item, so a try after a
    // lost connection never hands an item out twice.
    ItemsChecksum checksum;
    for (int row = 0; row < rows; ++row) {
      if (PQgetisnull(result.get(), row, 0)) continue;  // an object without items
      const std::string_view item = ViewAt(result.get(), row, 0);
      const std::string_view bytes = ViewAt(result.get(), row, 1);
      attempt.status = sink(item, bytes);
      if (attempt.status != OBR_OK) return attempt;  // the sink's own failure
      checksum.Add(item, bytes);
    }
    if (session.checksums()) {
      std::string fault = CheckAgainstRow(result.get(), 0, 2, checksum);
      if (!fault.empty()) {
        attempt.status = OBR_ERR_FORMAT;
        attempt.error = what + ": " + fault;
      }
    }
    return attempt;
  });
}

ObrStatus PostgresBackend::Exists(const std::string& classPath,
                                  const std::string& name, bool* exists,
                                  std::string* error) {
  if (exists == nullptr) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  const std::string what = "lookup of " + Quoted(name) + " in " + session.where();
  return RunCall(session, what, error, [&](bool) {
    PgResult result =
        classPath.empty()
            ? session.Exec(kExistsAnyClass, Params().Text(name))
            : session.Exec(kExistsInClass, Params().Text(classPath).Text(name));
    Attempt attempt = session.Check(what, result.get(), PGRES_TUPLES_OK);
    if (attempt.status == OBR_OK) *exists = PQntuples(result.get()) > 0;
    return attempt;
  });
}

ObrStatus PostgresBackend::Save(const StoredObject& object,
                                std::string* error) {
  if (object.classPath.empty()) {
    if (error != nullptr) *error = "an object without class cannot be saved";
    return OBR_ERR_PARAM;
  }
  if (object.items.size() > static_cast<size_t>(INT32_MAX)) {
    if (error != nullptr) *error = "an object with too many items";
    return OBR_ERR_PARAM;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  if (!writable_) {
    if (error != nullptr) {
      *error = session.where() +
               " is open read-only (mode 2); switch it to writing to save";
    }
    return OBR_ERR_READONLY;
  }
  const std::string what = "save of " + Quoted(object.name) + " of class " +
                           Quoted(object.classPath) + " on " + session.where();
  std::vector<ItemBytes> items;
  items.reserve(object.items.size());
  for (const StoredItem& item : object.items) {
    items.push_back({item.name, item.bytes});
  }
  return RunCall(session, what, error, [&](bool) {
    // One round trip: BEGIN, the object's row, its items, the trim of items
    // beyond the new count, COMMIT. The save replaces the object whole, so a
    // try after a commit in doubt writes the same rows again.
    std::deque<Params> params;
    std::vector<PgSession::Step> steps;
    const Params none;
    steps.push_back({kBegin, &none, PGRES_COMMAND_OK});
    const size_t tooLong = AddSaveSteps(object.classPath, object.name,
                                        items.data(), items.size(), &params,
                                        &steps);
    if (tooLong < items.size()) {
      Attempt attempt;
      attempt.status = OBR_ERR_PARAM;
      attempt.error = what + ": item " + Quoted(object.items[tooLong].name) +
                      " is longer than 2 GiB";
      return attempt;
    }
    AddChangeSteps(none, &steps);
    steps.push_back({kCommit, &none, PGRES_COMMAND_OK});
    std::vector<PgResult> results;
    Attempt attempt = session.RunPipeline(what, steps, &results);
    attempt.commitInDoubt = attempt.lost;
    if (attempt.status != OBR_OK) session.RollbackIfOpen();
    return attempt;
  });
}

ObrStatus PostgresBackend::Delete(const std::string& classPath,
                                  const std::string& name, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  if (!writable_) {
    if (error != nullptr) {
      *error = session.where() +
               " is open read-only (mode 2); switch it to writing to delete";
    }
    return OBR_ERR_READONLY;
  }
  const std::string what = "delete of " + Quoted(name) + " of class " +
                           Quoted(classPath) + " on " + session.where();
  return RunCall(session, what, error, [&](bool commitWasInDoubt) {
    // One round trip. The object row goes first: a concurrent save holds
    // it, so the delete waits for that save, and the items statement, with
    // a snapshot of its own, then removes the items that save wrote too.
    // When there was no object the transaction commits no change.
    Params key;
    key.Text(classPath).Text(name);
    const Params none;
    std::vector<PgResult> results;
    Attempt attempt = session.RunPipeline(
        what,
        {{kBegin, &none, PGRES_COMMAND_OK},
         {kDeleteObject, &key, PGRES_COMMAND_OK},
         {kDeleteItems, &key, PGRES_COMMAND_OK},
         {kLockChanges, &none, PGRES_TUPLES_OK},
         {kStampChanges, &none, PGRES_COMMAND_OK},
         {kNotify, &none, PGRES_TUPLES_OK},
         {kCommit, &none, PGRES_COMMAND_OK}},
        &results);
    attempt.commitInDoubt = attempt.lost;
    if (attempt.status != OBR_OK) {
      session.RollbackIfOpen();
      return attempt;
    }
    if (std::strcmp(PQcmdTuples(results[1].get()), "0") == 0 &&
        !commitWasInDoubt) {  // else the first try's commit removed it
      attempt.status = OBR_ERR_NOT_FOUND;
      attempt.error =
          "no object " + Quoted(name) + " of class " + Quoted(classPath);
    }
    return attempt;
  });
}

ObrStatus PostgresBackend::WriteBatch(const BatchWrite* writes, size_t count,
                                      std::string* error) {
  // Refused before anything is sent: a value the protocol cannot carry.
  for (size_t i = 0; i < count; ++i) {
    const BatchWrite& write = writes[i];
    if (write.classPath.empty()) {
      if (error != nullptr) *error = "an object without class cannot be saved";
      return OBR_ERR_PARAM;
    }
    bool tooLong = write.count > static_cast<size_t>(INT32_MAX);
    for (size_t item = 0; !tooLong && item < write.count; ++item) {
      tooLong = write.items[item].bytes.size() > static_cast<size_t>(INT_MAX);
    }
    if (tooLong) {
      if (error != nullptr) {
        *error = "object " + Quoted(std::string(write.name)) +
                 " of the batch has too many items or one longer than 2 GiB";
      }
      return OBR_ERR_PARAM;
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  if (!writable_) {
    if (error != nullptr) {
      *error = session.where() +
               " is open read-only (mode 2); switch it to writing to save";
    }
    return OBR_ERR_READONLY;
  }
  const std::string what = "batch of " + std::to_string(count) +
                           " objects on " + session.where();
  return RunCall(session, what, error, [&](bool) {
    // One transaction, BEGIN ... COMMIT, sent in pipelines of about
    // kPostgresBatchStepsPerSync statements with a sync point each: the
    // server's answers to one pipeline are read before the next is sent,
    // so neither side ever waits for the other to read. A sync point
    // commits nothing; a failure rolls the whole transaction back. Every
    // save replaces its object whole and a delete of an object that is not
    // there changes nothing, so a try after a lost connection, a commit in
    // doubt included, sends the whole batch again.
    const Params none;
    std::deque<Params> params;
    std::vector<PgSession::Step> steps;
    std::vector<PgResult> results;
    steps.push_back({kBegin, &none, PGRES_COMMAND_OK});
    auto send = [&](bool last) {
      if (last) {
        AddChangeSteps(none, &steps);
        steps.push_back({kCommit, &none, PGRES_COMMAND_OK});
      }
      Attempt attempt = session.RunPipeline(what, steps, &results);
      attempt.commitInDoubt = last && attempt.lost;
      if (attempt.status != OBR_OK) session.RollbackIfOpen();
      steps.clear();
      params.clear();
      results.clear();
      return attempt;
    };
    for (size_t i = 0; i < count; ++i) {
      const BatchWrite& write = writes[i];
      if (write.deleted) {
        Params& key = params.emplace_back();
        key.Text(write.classPath).Text(write.name);
        steps.push_back({kDeleteObject, &key, PGRES_COMMAND_OK});
        steps.push_back({kDeleteItems, &key, PGRES_COMMAND_OK});
      } else {
        AddSaveSteps(write.classPath, write.name, write.items, write.count,
                     &params, &steps);
      }
      if (steps.size() >= kPostgresBatchStepsPerSync) {
        Attempt attempt = send(false);
        if (attempt.status != OBR_OK) return attempt;
      }
    }
    return send(true);
  });
}

ObrStatus PostgresBackend::SwitchToWrite(std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The store exists (a read-only open checked it); whether the server lets
  // this role write shows at the first save. One of an older version is
  // upgraded first, as a read-write open would have: it is written only
  // with checksums.
  if (!writable_ && !session_->versions()) {
    ObrStatus status = session_->UpgradeForWriting(error);
    if (status != OBR_OK) return status;
  }
  writable_ = true;
  return OBR_OK;
}

ObrStatus PostgresBackend::ForEach(
    const std::string& classPath,
    const std::function<bool(const StoredObject&)>& visit, std::string* error) {
  if (!visit) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  const std::string what =
      "listing of class " + Quoted(classPath) + " on " + session.where();
  bool visited = false;
  return RunCall(session, what, error, [&](bool) {
    Attempt failure;
    if (!session.SendSingleRow(kForEach, Params().Text(classPath))) {
      failure = session.Failure(what, nullptr);
    }
    // Rows come ordered by name, then item; an object is complete when the
    // name changes, and the last one when the statement has ended well, so
    // the visitor never sees part of an object. Each is checked against the
    // checksum that its first row holds.
    StoredObject current;
    bool pending = false;
    bool stopped = false;
    bool haveStored = false;
    int64_t stored = 0;
    ItemsChecksum checksum;
    auto complete = [&] {
      if (session.checksums()) {
        current.damage =
            ChecksumFault(haveStored ? &stored : nullptr, checksum.value());
      }
    };
    while (PGresult* raw = session.NextResult()) {
      PgResult result(raw);
      ExecStatusType state = PQresultStatus(raw);
      if (state == PGRES_TUPLES_OK) continue;
      if (state != PGRES_SINGLE_TUPLE) {
        if (failure.status == OBR_OK) failure = session.Failure(what, raw);
        continue;
      }
      // Once stopped, the rest of the rows are read and dropped: the
      // connection is free again only after the statement's end.
      if (stopped || failure.status != OBR_OK) continue;
      std::string name = ValueAt(raw, 0, 0);
      if (!pending || name != current.name) {
        if (pending) {
          visited = true;
          complete();
          if (!visit(current)) {
            stopped = true;
            continue;
          }
        }
        current = StoredObject{classPath, std::move(name), {}};
        pending = true;
        haveStored = BigIntAt(raw, 0, 3, &stored);
        checksum = ItemsChecksum();
      }
      if (!PQgetisnull(raw, 0, 1)) {
        current.items.push_back({ValueAt(raw, 0, 1), ValueAt(raw, 0, 2)});
        checksum.Add(current.items.back().name, current.items.back().bytes);
      }
    }
    if (failure.status != OBR_OK) {
      // Objects already visited cannot be taken back: no second try then.
      if (visited) failure.lost = false;
      if (failure.lost) return failure;
      session.RollbackIfOpen();
      return failure;
    }
    if (pending && !stopped) {
      complete();
      visit(current);
    }
    return failure;
  });
}

// ---- Change versions -------------------------------------------------------

namespace {

// The refusal of a session of a store before version 3.
ObrStatus WithoutVersions(const PgSession& session, std::string* error) {
  if (error != nullptr) {
    *error = session.where() + " holds a store of schema version " +
             std::to_string(session.version()) +
             ", which keeps no change versions; one read-write open brings "
             "it to version " + std::to_string(kPostgresSchemaVersion);
  }
  return OBR_ERR_STATE;
}

}  // namespace

ObrStatus PostgresBackend::ChangeVersion(const std::string& classPath,
                                         const std::string& name,
                                         int64_t* version, bool* deleted,
                                         std::string* error) {
  if (version == nullptr) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  if (!session.versions()) return WithoutVersions(session, error);
  const bool ofStore = classPath.empty() && name.empty();
  const std::string what =
      "change version of " + (ofStore ? std::string("the store") : Quoted(name)) +
      " on " + session.where();
  return RunCall(session, what, error, [&](bool) {
    PgResult result =
        ofStore ? session.Exec(kStoreVersion)
                : session.Exec(kObjectVersion,
                               Params().Text(classPath).Text(name));
    Attempt attempt = session.Check(what, result.get(), PGRES_TUPLES_OK);
    if (attempt.status != OBR_OK) return attempt;
    int64_t found = 0;
    bool gone = false;
    if (PQntuples(result.get()) > 0) {
      BigIntAt(result.get(), 0, 0, &found);
      gone = !ofStore && PQgetlength(result.get(), 0, 1) == 1 &&
             PQgetvalue(result.get(), 0, 1)[0] != 0;
    }
    *version = found;
    if (deleted != nullptr) *deleted = gone;
    return attempt;
  });
}

ObrStatus PostgresBackend::ChangesSince(int64_t since,
                                        std::vector<ObjectChange>* changes,
                                        std::string* error) {
  if (changes == nullptr) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  if (!session.versions()) return WithoutVersions(session, error);
  const std::string what = "changes since version " + std::to_string(since) +
                           " on " + session.where();
  return RunCall(session, what, error, [&](bool) {
    PgResult result = session.Exec(kChangesSince, Params().BigInt(since));
    Attempt attempt = session.Check(what, result.get(), PGRES_TUPLES_OK);
    if (attempt.status != OBR_OK) return attempt;
    std::vector<ObjectChange> found;
    const int rows = PQntuples(result.get());
    found.reserve(static_cast<size_t>(rows));
    for (int row = 0; row < rows; ++row) {
      ObjectChange change;
      change.classPath = ValueAt(result.get(), row, 0);
      change.name = ValueAt(result.get(), row, 1);
      BigIntAt(result.get(), row, 2, &change.version);
      // A boolean in binary form is one byte.
      change.deleted = PQgetlength(result.get(), row, 3) == 1 &&
                       PQgetvalue(result.get(), row, 3)[0] != 0;
      found.push_back(std::move(change));
    }
    *changes = std::move(found);
    return attempt;
  });
}

ObrStatus PostgresBackend::CommitMark(uint64_t* mark, std::string* error) {
  if (mark == nullptr) return OBR_ERR_PARAM;
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  const std::string what = "notifications of " + session.where();
  return RunCall(session, what, error,
                 [&](bool) { return session.CommitMark(what, mark); });
}

// ---- The store's own check ----------------------------------------------

namespace {

// One read-only snapshot for the whole check.
constexpr const char* kBeginCheck =
    "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// Each of the store's tables and whether the current schema holds it.
constexpr const char* kCheckTables =
    "SELECT current_schema(), t.name, EXISTS (SELECT 1 FROM"
    " pg_catalog.pg_tables WHERE schemaname = current_schema()"
    " AND tablename = t.name)"
    " FROM (VALUES ('sefta_meta'), ('sefta_objects'), ('sefta_items'))"
    " AS t(name)";
constexpr const char* kCheckOrphanItems =
    "SELECT count(*) FROM sefta_items i WHERE NOT EXISTS (SELECT 1 FROM"
    " sefta_objects o WHERE o.class = i.class AND o.name = i.name)";

}  // namespace

ObrStatus PostgresBackend::Check(std::vector<std::string>* faults,
                                 std::string* error) {
  if (faults == nullptr) return OBR_ERR_PARAM;
  faults->clear();
  std::lock_guard<std::mutex> guard(mutex_);
  PgSession& session = *session_;
  const std::string what = "check of the store on " + session.where();
  return RunCall(session, what, error, [&](bool) {
    faults->clear();  // a try after a lost connection starts over
    auto run = [&](const char* sql, ExecStatusType expected, PgResult* out) {
      *out = session.RunUnprepared(sql);
      return session.Check(what, out->get(), expected);
    };
    auto fail = [&](Attempt attempt) {
      if (!attempt.lost) session.RollbackIfOpen();
      return attempt;
    };
    PgResult result;
    Attempt attempt = run(kBeginCheck, PGRES_COMMAND_OK, &result);
    if (attempt.status != OBR_OK) return fail(attempt);

    attempt = run(kCheckTables, PGRES_TUPLES_OK, &result);
    if (attempt.status != OBR_OK) return fail(attempt);
    bool haveMeta = false, haveObjects = false, haveItems = false;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      const std::string table = PQgetvalue(result.get(), row, 1);
      const bool present =
          std::strcmp(PQgetvalue(result.get(), row, 2), "t") == 0;
      if (!present) {
        const std::string schema =
            PQgetisnull(result.get(), row, 0)
                ? std::string("(none)")
                : Quoted(PQgetvalue(result.get(), row, 0));
        faults->push_back("the current schema " + schema + " has no table " +
                          table);
      }
      (table == "sefta_meta"      ? haveMeta
       : table == "sefta_objects" ? haveObjects
                                  : haveItems) = present;
    }

    if (haveMeta) {
      attempt = run(kReadMeta, PGRES_TUPLES_OK, &result);
      if (attempt.status != OBR_OK) return fail(attempt);
      std::string application;
      std::string version;
      for (int row = 0; row < PQntuples(result.get()); ++row) {
        const std::string key = PQgetvalue(result.get(), row, 0);
        (key == "application" ? application : version) =
            PQgetvalue(result.get(), row, 1);
      }
      const int number = std::atoi(version.c_str());
      if (application != kApplication || number < 1 ||
          number > kPostgresSchemaVersion) {
        faults->push_back(
            "sefta_meta names application " + Quoted(application) +
            ", schema version " + Quoted(version) +
            ": not a sefta store of a version this library reads");
      } else if (number == 1) {
        faults->push_back(
            "the store has schema version 1, whose objects carry no "
            "checksums, so damage to what they hold goes unnoticed; one "
            "read-write open brings it to version " +
            std::to_string(kPostgresSchemaVersion));
      }
    }

    if (haveObjects && haveItems) {
      attempt = run(kCheckOrphanItems, PGRES_TUPLES_OK, &result);
      if (attempt.status != OBR_OK) return fail(attempt);
      const std::string count = PQgetvalue(result.get(), 0, 0);
      if (count != "0") {
        faults->push_back(count + " item rows belong to no object");
      }
    }

    attempt = run("COMMIT", PGRES_COMMAND_OK, &result);
    if (attempt.status != OBR_OK) return fail(attempt);
    return attempt;
  });
}

}  // namespace sefta::repo

#else  // !SEFTA_HAVE_LIBPQ

namespace sefta::repo {

ObrStatus PostgresBackend::Open(const std::string& connectInfo, uint32_t mode,
                                std::unique_ptr<StorageBackend>* out,
                                std::string* error) {
  (void)connectInfo;
  (void)mode;
  if (out != nullptr) out->reset();
  if (error != nullptr) {
    *error = "this build of the library has no PostgreSQL backend (it was "
             "built without libpq)";
  }
  return OBR_ERR_PARAM;
}

}  // namespace sefta::repo

#endif  // SEFTA_HAVE_LIBPQ
