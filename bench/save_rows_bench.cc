// What a save of SeftaSaveImpById would cost with no work of the library at
// all: SQLite alone writing the rows that the store keeps for a record,
// beside the library's save and the host's upsert of save/baseline, in one
// interleaved run (the program is not part of bench/report's table; it
// shows how far a target for the save can be met with these rows).
//
//   save_rows/sefta           SeftaSaveImpById, as save/sefta
//   save_rows/store_rows      the statements of the library's save, run
//                             raw: BEGIN IMMEDIATE, the read of the old
//                             record (the join of its object and item
//                             rows), the object row's checksum, the Data
//                             row, the change log's row, COMMIT
//   save_rows/read_apart      the same with the read in a read transaction
//                             of its own before the write transaction
//   save_rows/without_log     store_rows without the change log's row
//   save_rows/one_row         the library's bytes as one row per record,
//                             one upsert (a store of other rows)
//   save_rows/baseline        the message serialized and upserted, as
//                             save/baseline
//
// Every side alternates between the two collections of support/alternates.h,
// on a file of its own with the store's durability (a write-ahead log,
// synchronous = FULL).
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/alternates.h"
#include "support/messages.h"
#include "support/temp_folder.h"
#include "support/workload.h"

namespace sefta_bench {

namespace {

constexpr int64_t kRecordId = 4711;

TempFolder& Folder() {
  static TempFolder folder;
  return folder;
}

void Ok(sqlite3* db, int code, const char* what) {
  if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW) return;
  std::fprintf(stderr, "raw SQLite %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// A file of SQLite with the store's settings and a schema of `sql`, and
// statements run one after another.
class RawFile {
 public:
  RawFile(const char* file, const char* schema) {
    // A new file each run: the rows begin as the schema writes them.
    const std::string path = Folder().File(file);
    RemoveStoreFiles(path);
    Ok(db_,
       sqlite3_open_v2(path.c_str(), &db_,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                           SQLITE_OPEN_NOMUTEX,
                       nullptr),
       "open");
    Ok(db_,
       sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL",
                    nullptr, nullptr, nullptr),
       "settings");
    Ok(db_, sqlite3_exec(db_, schema, nullptr, nullptr, nullptr), "schema");
  }
  ~RawFile() {
    for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Ok(db_,
       sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement,
                          nullptr),
       sql);
    statements_.push_back(statement);
    return statement;
  }
  // Steps `statement` to its end and resets it; the bytes of each row's
  // column `column` are fetched, as a load hands them over (SQLite then
  // assembles a value that spans overflow pages), when it is not -1.
  void Run(sqlite3_stmt* statement, int column = -1) {
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      if (column >= 0) {
        benchmark::DoNotOptimize(sqlite3_column_blob(statement, column));
      }
    }
    Ok(db_, code, sqlite3_sql(statement));
    sqlite3_reset(statement);
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// The store's tables (src/repository/backends/sqlite_backend.cc, schema
// version 3) and the record's rows.
constexpr const char* kStoreSchema =
    "CREATE TABLE objects(name TEXT NOT NULL, class TEXT NOT NULL,"
    " checksum INTEGER, PRIMARY KEY(name, class)) WITHOUT ROWID;"
    "CREATE TABLE items(name TEXT NOT NULL, class TEXT NOT NULL,"
    " seq INTEGER NOT NULL, item TEXT NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(name, class, seq)) WITHOUT ROWID;"
    "CREATE TABLE changes(name TEXT NOT NULL, class TEXT NOT NULL,"
    " version INTEGER NOT NULL, deleted INTEGER NOT NULL,"
    " PRIMARY KEY(name, class)) WITHOUT ROWID;"
    "CREATE INDEX changes_by_version ON changes(version);"
    "INSERT INTO objects VALUES('4711_User', 'SeftaLib/DBRecord', 0);"
    "INSERT INTO items VALUES('4711_User', 'SeftaLib/DBRecord', 0, 'Id',"
    " x'6712000000000000');"
    "INSERT INTO items VALUES('4711_User', 'SeftaLib/DBRecord', 1, 'Type',"
    " x'00');"
    "INSERT INTO items VALUES('4711_User', 'SeftaLib/DBRecord', 2, 'Data',"
    " x'');"
    "INSERT INTO changes VALUES('4711_User', 'SeftaLib/DBRecord', 1, 0);";

// The record's name and class as the store binds them.
void BindRecord(sqlite3_stmt* statement) {
  sqlite3_bind_text(statement, 1, "SeftaLib/DBRecord", -1, SQLITE_STATIC);
  sqlite3_bind_text(statement, 2, "4711_User", -1, SQLITE_STATIC);
}

// The library's save in SQLite alone; with `changeLog`, its change log's
// row too; with `readApart`, the old record read before the write
// transaction, in a read transaction of its own.
void SaveStoreRows(benchmark::State& state, const char* file, bool changeLog,
                   bool readApart = false) {
  Alternates alternates;
  RawFile raw(file, kStoreSchema);
  sqlite3_stmt* begin = raw.Prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* commit = raw.Prepare("COMMIT");
  sqlite3_stmt* read = raw.Prepare(
      "SELECT i.item, i.value, o.checksum FROM objects o LEFT JOIN items i "
      "ON i.name = o.name AND i.class = o.class "
      "WHERE o.name = ?2 AND o.class = ?1 ORDER BY i.seq");
  sqlite3_stmt* object = raw.Prepare(
      "UPDATE objects SET checksum = ?3 WHERE name = ?2 AND class = ?1");
  sqlite3_stmt* data = raw.Prepare(
      "UPDATE items SET item = 'Data', value = ?3 "
      "WHERE name = ?2 AND class = ?1 AND seq = 2");
  sqlite3_stmt* change = raw.Prepare(
      "UPDATE changes SET version = "
      "(SELECT coalesce(max(version), 0) + 1 FROM changes), deleted = 0 "
      "WHERE name = ?2 AND class = ?1");
  for (sqlite3_stmt* statement : {read, object, data, change}) {
    BindRecord(statement);
  }
  int turn = 0;
  for (auto _ : state) {
    if (readApart) raw.Run(read, 1);
    raw.Run(begin);
    if (!readApart) raw.Run(read, 1);
    sqlite3_bind_int64(object, 3, turn + 1);
    raw.Run(object);
    const std::string& bytes = alternates.bytes[turn];
    sqlite3_bind_blob(data, 3, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_STATIC);
    raw.Run(data);
    if (changeLog) raw.Run(change);
    raw.Run(commit);
    turn ^= 1;
  }
  SetOps(state, 1);
}

// One row per record, bytes upserted: the library's bytes in save_rows/
// one_row, the message's in save_rows/baseline.
void SaveOneRow(benchmark::State& state, const char* file, bool message) {
  Alternates alternates;
  RawFile raw(file,
              "CREATE TABLE records(kind INTEGER NOT NULL, id INTEGER NOT NULL,"
              " data BLOB NOT NULL, PRIMARY KEY(kind, id))");
  sqlite3_stmt* upsert = raw.Prepare(
      "INSERT INTO records(kind, id, data) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(kind, id) DO UPDATE SET data = excluded.data");
  sqlite3_bind_int(upsert, 1, SEFTA_KIND_USER);
  sqlite3_bind_int64(upsert, 2, kRecordId);
  int turn = 0;
  for (auto _ : state) {
    std::string serialized;
    if (message) alternates.messages[turn].SerializeToString(&serialized);
    const std::string& bytes = message ? serialized : alternates.bytes[turn];
    sqlite3_bind_blob(upsert, 3, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_STATIC);
    raw.Run(upsert);
    turn ^= 1;
  }
  SetOps(state, 1);
}

void SaveSefta(benchmark::State& state) {
  const std::string path = Folder().File("sefta.db");
  RemoveStoreFiles(path);
  DbHandle db = nullptr;
  Check(SeftaOpenDb(path.c_str(), 1, &db), "SeftaOpenDb");
  Alternates alternates;
  int turn = 0;
  for (auto _ : state) {
    Check(SeftaSaveImpById(db, alternates.handles[turn], SEFTA_KIND_USER,
                           kRecordId),
          "SeftaSaveImpById");
    turn ^= 1;
  }
  Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
  SetOps(state, 1);
}

}  // namespace

void RegisterBenchmarks() {
  const int64_t n = RunSizes().storeCount;
  auto timed = [&](const char* side, std::function<void(benchmark::State&)> fn) {
    Register("save_rows", side, n, std::move(fn))
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  };
  timed("sefta", SaveSefta);
  timed("store_rows", [](benchmark::State& state) {
    SaveStoreRows(state, "store-rows.db", true);
  });
  timed("read_apart", [](benchmark::State& state) {
    SaveStoreRows(state, "read-apart.db", true, true);
  });
  timed("without_log", [](benchmark::State& state) {
    SaveStoreRows(state, "without-log.db", false);
  });
  timed("one_row", [](benchmark::State& state) {
    SaveOneRow(state, "one-row.db", false);
  });
  timed("baseline", [](benchmark::State& state) {
    SaveOneRow(state, "baseline.db", true);
  });
}

}  // namespace sefta_bench
