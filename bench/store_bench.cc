// Storing: SeftaSaveImpById and SeftaLoadImpById of a collection of 100
// properties, against what a host would do with raw SQLite under the
// store's durability settings (a write-ahead log, synchronous = FULL, one
// transaction per save; see src/repository/backends/sqlite_backend.cc): a
// save serializes its content (a Protocol Buffers message of the same
// properties, support/messages.h) and stores the bytes with one upsert; a
// load selects them and parses them into a new message. Both databases
// live in one temporary folder of the same file system.
//
// store_bytes_* measure SeftaSaveById / SeftaLoadById with the library's
// bytes against the same bytes through the raw statements: the store
// alone, without turning the collection into bytes and back.
//
// The saves alternate between two collections of the same size whose ids
// differ, on both sides, so that every save changes the record: the store
// writes only the pages whose bytes change, and saving the same bytes again
// writes none (store_bytes_resave shows that case on its own).
//
// batch_save writes 50 000 records into a new file in one batch
// (SeftaBeginBatch, the saves, SeftaCommitBatch, SeftaCloseDb), against the
// sqlite3 shell copying the file that batch made: `sqlite3 a.db .dump |
// sqlite3 b.db`, the same rows in one transaction of SQL text, as a user
// would move a store with the tools SQLite has.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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

DbHandle OpenSefta(const char* file) {
  std::string path = Folder().File(file);
  DbHandle db = nullptr;
  Check(SeftaOpenDb(path.c_str(), 1, &db), "SeftaOpenDb");
  return db;
}

// The raw baseline: one table of records by kind and id, two prepared
// statements. A save is one upsert in its own transaction.
class RawStore {
 public:
  explicit RawStore(const char* file) {
    std::string path = Folder().File(file);
    Ok(sqlite3_open_v2(path.c_str(), &db_,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                           SQLITE_OPEN_NOMUTEX,
                       nullptr),
       "open");
    Ok(sqlite3_exec(db_,
                    "PRAGMA journal_mode = WAL;"
                    "PRAGMA synchronous = FULL;"
                    "CREATE TABLE IF NOT EXISTS records("
                    " kind INTEGER NOT NULL, id INTEGER NOT NULL,"
                    " data BLOB NOT NULL, PRIMARY KEY(kind, id))",
                    nullptr, nullptr, nullptr),
       "schema");
    Ok(sqlite3_prepare_v3(db_,
                          "INSERT INTO records(kind, id, data) "
                          "VALUES(?1, ?2, ?3) ON CONFLICT(kind, id) "
                          "DO UPDATE SET data = excluded.data",
                          -1, SQLITE_PREPARE_PERSISTENT, &save_, nullptr),
       "prepare");
    Ok(sqlite3_prepare_v3(db_,
                          "SELECT data FROM records WHERE kind = ?1 AND id = ?2",
                          -1, SQLITE_PREPARE_PERSISTENT, &load_, nullptr),
       "prepare");
  }
  ~RawStore() {
    sqlite3_finalize(save_);
    sqlite3_finalize(load_);
    sqlite3_close_v2(db_);
  }

  void Save(int kind, int64_t id, const std::string& bytes) {
    sqlite3_bind_int(save_, 1, kind);
    sqlite3_bind_int64(save_, 2, id);
    sqlite3_bind_blob(save_, 3, bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(save_) != SQLITE_DONE) Ok(sqlite3_errcode(db_), "save");
    sqlite3_reset(save_);
  }

  // A copy of the record's bytes on the C heap, as SeftaLoadById hands out.
  void* Load(int kind, int64_t id, uint32_t* size) {
    sqlite3_bind_int(load_, 1, kind);
    sqlite3_bind_int64(load_, 2, id);
    void* copy = nullptr;
    if (sqlite3_step(load_) == SQLITE_ROW) {
      int bytes = sqlite3_column_bytes(load_, 0);
      copy = std::malloc(static_cast<size_t>(bytes));
      std::memcpy(copy, sqlite3_column_blob(load_, 0),
                  static_cast<size_t>(bytes));
      *size = static_cast<uint32_t>(bytes);
    }
    sqlite3_reset(load_);
    return copy;
  }

  // The record's bytes parsed into `message` straight from SQLite's row.
  bool Parse(int kind, int64_t id, Collection* message) {
    sqlite3_bind_int(load_, 1, kind);
    sqlite3_bind_int64(load_, 2, id);
    bool parsed = sqlite3_step(load_) == SQLITE_ROW &&
                  message->ParseFromArray(sqlite3_column_blob(load_, 0),
                                          sqlite3_column_bytes(load_, 0));
    sqlite3_reset(load_);
    return parsed;
  }

 private:
  void Ok(int code, const char* what) {
    if (code == SQLITE_OK) return;
    std::fprintf(stderr, "raw SQLite %s: %s\n", what, sqlite3_errstr(code));
    std::exit(1);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* save_ = nullptr;
  sqlite3_stmt* load_ = nullptr;
};

void SaveSefta(benchmark::State& state) {
  DbHandle db = OpenSefta("save.db");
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

// The host's save: its message serialized, then one upsert.
void SaveBaseline(benchmark::State& state) {
  Alternates alternates;
  RawStore store("raw-save.db");
  int turn = 0;
  for (auto _ : state) {
    std::string bytes;
    alternates.messages[turn].SerializeToString(&bytes);
    store.Save(SEFTA_KIND_USER, kRecordId, bytes);
    turn ^= 1;
  }
  SetOps(state, 1);
}

void SaveBytesBaseline(benchmark::State& state) {
  Alternates alternates;
  RawStore store("raw-save-bytes.db");
  int turn = 0;
  for (auto _ : state) {
    store.Save(SEFTA_KIND_USER, kRecordId, alternates.bytes[turn]);
    turn ^= 1;
  }
  SetOps(state, 1);
}

void LoadSefta(benchmark::State& state) {
  DbHandle db = OpenSefta("load.db");
  ImpHandle stored = StoredCollection();
  Check(SeftaSaveImpById(db, stored, SEFTA_KIND_USER, kRecordId),
        "SeftaSaveImpById");
  SeftaImpDeleteImpHandle(stored);
  for (auto _ : state) {
    ImpHandle handle = nullptr;
    Check(SeftaLoadImpById(db, &handle, SEFTA_KIND_USER, kRecordId),
          "SeftaLoadImpById");
    state.PauseTiming();
    SeftaImpDeleteImpHandle(handle);
    state.ResumeTiming();
  }
  Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
  SetOps(state, 1);
}

// The host's load: one select, its bytes parsed into a new message straight
// from the row (released outside the timed part, as the collection is).
void LoadBaseline(benchmark::State& state) {
  std::string bytes;
  StoredMessage().SerializeToString(&bytes);
  RawStore store("raw-load.db");
  store.Save(SEFTA_KIND_USER, kRecordId, bytes);
  for (auto _ : state) {
    auto* message = new Collection;
    if (!store.Parse(SEFTA_KIND_USER, kRecordId, message) ||
        message->elements_size() != RunSizes().storeCount) {
      Fail(state, "the raw record does not load");
      delete message;
      break;
    }
    state.PauseTiming();
    delete message;
    state.ResumeTiming();
  }
  SetOps(state, 1);
}

void LoadBytesBaseline(benchmark::State& state) {
  ImpHandle handle = StoredCollection();
  std::string bytes = CollectionBytes(handle);
  SeftaImpDeleteImpHandle(handle);
  RawStore store("raw-load-bytes.db");
  store.Save(SEFTA_KIND_USER, kRecordId, bytes);
  for (auto _ : state) {
    uint32_t size = 0;
    void* copy = store.Load(SEFTA_KIND_USER, kRecordId, &size);
    if (copy == nullptr || size != bytes.size()) {
      Fail(state, "the raw record does not load");
      break;
    }
    std::free(copy);
  }
  SetOps(state, 1);
}

void SaveBytesSefta(benchmark::State& state) {
  Alternates alternates;
  DbHandle db = OpenSefta("save-bytes.db");
  int turn = 0;
  for (auto _ : state) {
    const std::string& bytes = alternates.bytes[turn];
    Check(SeftaSaveById(db, bytes.data(), static_cast<uint32_t>(bytes.size()),
                        SEFTA_KIND_USER, kRecordId),
          "SeftaSaveById");
    turn ^= 1;
  }
  Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
  SetOps(state, 1);
}

// The same bytes saved again and again: the store finds every page
// unchanged and writes nothing, the raw replace rewrites the row.
void ResaveBytesSefta(benchmark::State& state) {
  ImpHandle handle = StoredCollection();
  std::string bytes = CollectionBytes(handle);
  SeftaImpDeleteImpHandle(handle);
  DbHandle db = OpenSefta("resave-bytes.db");
  for (auto _ : state) {
    Check(SeftaSaveById(db, bytes.data(), static_cast<uint32_t>(bytes.size()),
                        SEFTA_KIND_USER, kRecordId),
          "SeftaSaveById");
  }
  Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
  SetOps(state, 1);
}

void ResaveBaseline(benchmark::State& state) {
  ImpHandle handle = StoredCollection();
  std::string bytes = CollectionBytes(handle);
  SeftaImpDeleteImpHandle(handle);
  RawStore store("raw-resave.db");
  for (auto _ : state) store.Save(SEFTA_KIND_USER, kRecordId, bytes);
  SetOps(state, 1);
}

void LoadBytesSefta(benchmark::State& state) {
  ImpHandle handle = StoredCollection();
  std::string bytes = CollectionBytes(handle);
  SeftaImpDeleteImpHandle(handle);
  DbHandle db = OpenSefta("load-bytes.db");
  Check(SeftaSaveById(db, bytes.data(), static_cast<uint32_t>(bytes.size()),
                      SEFTA_KIND_USER, kRecordId),
        "SeftaSaveById");
  for (auto _ : state) {
    void* data = nullptr;
    uint32_t size = 0;
    Check(SeftaLoadById(db, &data, &size, SEFTA_KIND_USER, kRecordId),
          "SeftaLoadById");
    SeftaFree(data, size);
  }
  Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
  SetOps(state, 1);
}

// The record bytes of the batch measure: a collection of five properties.
std::string BatchRecordBytes() {
  Properties properties(5);
  ImpHandle handle = SeftaImpCreateImpHandle();
  for (uint32_t i = 0; i < properties.values.size(); ++i) {
    Check(SeftaAddProperty(handle, i, properties.names[i].c_str(),
                           properties.values.at(i), kPropertyFlags),
          "SeftaAddProperty");
  }
  std::string bytes = CollectionBytes(handle);
  SeftaImpDeleteImpHandle(handle);
  return bytes;
}

// `records` records in one batch into a new file at `path`, closed.
void WriteBatchFile(const std::string& path, int64_t records,
                    const std::string& bytes) {
  DbHandle db = nullptr;
  Check(SeftaOpenDb(path.c_str(), SEFTA_OPEN_READWRITE, &db), "SeftaOpenDb");
  Check(SeftaBeginBatch(db), "SeftaBeginBatch");
  for (int64_t id = 0; id < records; ++id) {
    Check(SeftaSaveById(db, bytes.data(), static_cast<uint32_t>(bytes.size()),
                        SEFTA_KIND_USER, id),
          "SeftaSaveById");
  }
  Check(SeftaCommitBatch(db), "SeftaCommitBatch");
  Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
}

void BatchSefta(benchmark::State& state) {
  const std::string bytes = BatchRecordBytes();
  const std::string path = Folder().File("batch.db");
  const int64_t records = RunSizes().batchCount;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveStoreFiles(path);
    state.ResumeTiming();
    WriteBatchFile(path, records, bytes);
  }
  SetOps(state, records);
}

void BatchBaseline(benchmark::State& state) {
  const int64_t records = RunSizes().batchCount;
  const std::string from = Folder().File("dump-from.db");
  const std::string to = Folder().File("dump-to.db");
  RemoveStoreFiles(from);
  WriteBatchFile(from, records, BatchRecordBytes());
  const std::string copy =
      "sqlite3 '" + from + "' .dump | sqlite3 '" + to + "'";
  for (auto _ : state) {
    state.PauseTiming();
    RemoveStoreFiles(to);
    state.ResumeTiming();
    if (std::system(copy.c_str()) != 0) {
      Fail(state, "the sqlite3 shell (Debian package sqlite3) did not copy "
                  "the store");
      break;
    }
  }
  SetOps(state, records);
}

}  // namespace

void RegisterBenchmarks() {
  int64_t n = RunSizes().storeCount;
  Register("save", "sefta", n, SaveSefta)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("save", "baseline", n, SaveBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("load", "sefta", n, LoadSefta)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("load", "baseline", n, LoadBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("store_bytes_save", "sefta", n, SaveBytesSefta)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("store_bytes_save", "baseline", n, SaveBytesBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("store_bytes_resave", "sefta", n, ResaveBytesSefta)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("store_bytes_resave", "baseline", n, ResaveBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("store_bytes_load", "sefta", n, LoadBytesSefta)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("store_bytes_load", "baseline", n, LoadBytesBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);
  const int64_t records = RunSizes().batchCount;
  Register("batch_save", "sefta", records, BatchSefta)->UseRealTime()->Unit(benchmark::kMillisecond);
  Register("batch_save", "baseline", records, BatchBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace sefta_bench
