// Storing on a PostgreSQL server: SeftaSaveById and SeftaLoadById of the
// bytes of a collection of 100 properties through the PostgreSQL backend,
// against raw libpq running the same prepared statements with the same
// binary parameters (src/repository/backends/postgres_backend.cc): a save is
// BEGIN, the object's upsert, one upsert per item (Id, Type, Data), the trim
// and COMMIT; a load is one SELECT. The baseline runs them one call after
// another, as a host would write it; the library sends a save's statements
// in one pipeline, and before it looks the record up as the store functions
// do (OBR_CreateObject, SeftaLoadObject). Both sides work in schemas of
// their own on one server, reached over its Unix socket.
//
// The server is the one SEFTA_BENCH_PG_URI names, or else SEFTA_TEST_PG_URI
// (`bash tools/pg-test-server.sh start DIR` prints one; bench/report starts
// one when neither is set). Without either the program measures nothing and
// says so.
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/workload.h"

namespace sefta_bench {

namespace {

constexpr int64_t kRecordId = 4711;
constexpr const char* kRecordClass = "SeftaLib/DBRecord";

std::string ServerUri() {
  for (const char* name : {"SEFTA_BENCH_PG_URI", "SEFTA_TEST_PG_URI"}) {
    const char* uri = std::getenv(name);
    if (uri != nullptr && uri[0] != '\0') return uri;
  }
  return "";
}

[[noreturn]] void Die(const char* what, const char* message) {
  std::fprintf(stderr, "raw libpq %s: %s\n", what, message);
  std::exit(1);
}

PGconn* Connect(const std::string& uri) {
  PGconn* conn = PQconnectdb(uri.c_str());
  if (PQstatus(conn) != CONNECTION_OK) Die("connect", PQerrorMessage(conn));
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return conn;
}

void Exec(PGconn* conn, const std::string& sql) {
  PGresult* result = PQexec(conn, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Die(sql.c_str(), PQresultErrorMessage(result));
  }
  PQclear(result);
}

// Two schemas of this run, one for each side, dropped at exit.
class Schemas {
 public:
  Schemas() : base_(ServerUri()) {
    if (base_.empty()) return;
    const std::string stem = "sefta_bench_" + std::to_string(getpid());
    library_ = stem + "_lib";
    raw_ = stem + "_raw";
    PGconn* conn = Connect(base_);
    Exec(conn, "CREATE SCHEMA " + library_ + "; CREATE SCHEMA " + raw_);
    PQfinish(conn);
  }
  ~Schemas() {
    if (base_.empty()) return;
    PGconn* conn = Connect(base_);
    Exec(conn, "DROP SCHEMA " + library_ + " CASCADE; DROP SCHEMA " + raw_ +
                   " CASCADE");
    PQfinish(conn);
  }
  bool available() const { return !base_.empty(); }
  // The URI that makes the side's schema the current one.
  std::string Uri(bool library) const {
    return base_ + (base_.find('?') == std::string::npos ? "?" : "&") +
           "options=-csearch_path%3D" + (library ? library_ : raw_);
  }

 private:
  std::string base_;
  std::string library_;
  std::string raw_;
};

Schemas& Server() {
  static Schemas schemas;
  return schemas;
}

// The bytes that SeftaSaveImpById would store for the collection.
std::string CollectionBytes() {
  Properties properties(static_cast<uint32_t>(RunSizes().storeCount));
  ImpHandle handle = SeftaImpCreateImpHandle();
  AddProperties(handle, properties);
  void* buffer = nullptr;
  uint32_t size = 0;
  Check(SeftaSerialize(handle, &buffer, &size), "SeftaSerialize");
  std::string bytes(static_cast<const char*>(buffer), size);
  SeftaFree(buffer, size);
  SeftaImpDeleteImpHandle(handle);
  return bytes;
}

DbHandle OpenSefta() {
  DbHandle db = nullptr;
  Check(SeftaOpenDb(Server().Uri(true).c_str(), 1, &db), "SeftaOpenDb");
  return db;
}

// The raw baseline: the backend's tables and statements on a connection of
// its own.
class RawStore {
 public:
  RawStore() : conn_(Connect(Server().Uri(false))) {
    Exec(conn_,
         "CREATE TABLE IF NOT EXISTS sefta_objects("
         " name TEXT COLLATE \"C\" NOT NULL, class TEXT COLLATE \"C\" NOT NULL,"
         " PRIMARY KEY(name, class));"
         "CREATE TABLE IF NOT EXISTS sefta_items("
         " name TEXT COLLATE \"C\" NOT NULL, class TEXT COLLATE \"C\" NOT NULL,"
         " seq INTEGER NOT NULL, item TEXT COLLATE \"C\" NOT NULL,"
         " value BYTEA NOT NULL, PRIMARY KEY(name, class, seq))");
    const Oid text = 25, bytea = 17, int4 = 23;
    const Oid key[] = {text, text};
    const Oid item[] = {text, text, int4, text, bytea};
    const Oid trim[] = {text, text, int4};
    Prepare("begin", "BEGIN", 0, nullptr);
    Prepare("commit", "COMMIT", 0, nullptr);
    Prepare("upsert_object",
            "INSERT INTO sefta_objects(class, name) VALUES($1, $2) "
            "ON CONFLICT (name, class) DO UPDATE SET name = EXCLUDED.name",
            2, key);
    Prepare("put_item",
            "INSERT INTO sefta_items(class, name, seq, item, value) "
            "VALUES($1, $2, $3, $4, $5) ON CONFLICT (name, class, seq) "
            "DO UPDATE SET item = EXCLUDED.item, value = EXCLUDED.value",
            5, item);
    Prepare("trim_items",
            "DELETE FROM sefta_items WHERE class = $1 AND name = $2 AND "
            "seq >= $3",
            3, trim);
    Prepare("load",
            "SELECT i.item, i.value FROM sefta_objects o LEFT JOIN sefta_items "
            "i ON i.class = o.class AND i.name = o.name "
            "WHERE o.class = $1 AND o.name = $2 ORDER BY i.seq",
            2, key);
  }
  ~RawStore() { PQfinish(conn_); }

  void Save(const std::string& name, int64_t id, uint8_t kind,
            const std::string& bytes) {
    Run("begin", 0, nullptr, nullptr);
    const char* key[] = {kRecordClass, name.c_str()};
    const int keyLengths[] = {static_cast<int>(std::strlen(kRecordClass)),
                              static_cast<int>(name.size())};
    Run("upsert_object", 2, key, keyLengths);
    const char* items[] = {"Id", "Type", "Data"};
    const std::string values[] = {
        std::string(reinterpret_cast<const char*>(&id), sizeof id),
        std::string(1, static_cast<char>(kind)), bytes};
    for (uint32_t seq = 0; seq < 3; ++seq) {
      const char seqBytes[4] = {0, 0, 0, static_cast<char>(seq)};
      const char* item[] = {kRecordClass, name.c_str(), seqBytes, items[seq],
                            values[seq].data()};
      const int lengths[] = {keyLengths[0], keyLengths[1], 4,
                             static_cast<int>(std::strlen(items[seq])),
                             static_cast<int>(values[seq].size())};
      Run("put_item", 5, item, lengths);
    }
    const char count[4] = {0, 0, 0, 3};
    const char* trim[] = {kRecordClass, name.c_str(), count};
    const int trimLengths[] = {keyLengths[0], keyLengths[1], 4};
    Run("trim_items", 3, trim, trimLengths);
    Run("commit", 0, nullptr, nullptr);
  }

  // A copy of the record's Data on the C heap, as SeftaLoadById hands out.
  void* Load(const std::string& name, uint32_t* size) {
    const char* values[] = {kRecordClass, name.c_str()};
    const int lengths[] = {static_cast<int>(std::strlen(kRecordClass)),
                           static_cast<int>(name.size())};
    const int formats[] = {1, 1};
    PGresult* result =
        PQexecPrepared(conn_, "load", 2, values, lengths, formats, 1);
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      Die("load", PQresultErrorMessage(result));
    }
    void* copy = nullptr;
    for (int row = 0; row < PQntuples(result); ++row) {
      if (std::strcmp(PQgetvalue(result, row, 0), "Data") != 0) continue;
      const int bytes = PQgetlength(result, row, 1);
      copy = std::malloc(static_cast<size_t>(bytes) + 10);
      std::memcpy(copy, PQgetvalue(result, row, 1), static_cast<size_t>(bytes));
      std::memset(static_cast<char*>(copy) + bytes, 0, 10);
      *size = static_cast<uint32_t>(bytes);
    }
    PQclear(result);
    return copy;
  }

 private:
  void Prepare(const char* name, const char* sql, int params,
               const Oid* types) {
    PGresult* result = PQprepare(conn_, name, sql, params, types);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      Die(name, PQresultErrorMessage(result));
    }
    PQclear(result);
  }

  // Every value in binary form with its length, as the backend binds them.
  void Run(const char* statement, int n, const char* const* values,
           const int* lengths) {
    const int formats[5] = {1, 1, 1, 1, 1};
    PGresult* result = PQexecPrepared(conn_, statement, n, values, lengths,
                                      formats, 1);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      Die(statement, PQresultErrorMessage(result));
    }
    PQclear(result);
  }

  PGconn* conn_;
};

const std::string kRecordName = std::to_string(kRecordId) + "_User";

void SaveSefta(benchmark::State& state) {
  const std::string bytes = CollectionBytes();
  DbHandle db = OpenSefta();
  for (auto _ : state) {
    Check(SeftaSaveById(db, bytes.data(), static_cast<uint32_t>(bytes.size()),
                        SEFTA_KIND_USER, kRecordId),
          "SeftaSaveById");
  }
  Check(SeftaCloseDb(db, 0), "SeftaCloseDb");
  SetOps(state, 1);
}

void SaveBaseline(benchmark::State& state) {
  const std::string bytes = CollectionBytes();
  RawStore store;
  for (auto _ : state) store.Save(kRecordName, kRecordId, SEFTA_KIND_USER, bytes);
  SetOps(state, 1);
}

void LoadSefta(benchmark::State& state) {
  const std::string bytes = CollectionBytes();
  DbHandle db = OpenSefta();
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

void LoadBaseline(benchmark::State& state) {
  const std::string bytes = CollectionBytes();
  RawStore store;
  store.Save(kRecordName, kRecordId, SEFTA_KIND_USER, bytes);
  for (auto _ : state) {
    uint32_t size = 0;
    void* copy = store.Load(kRecordName, &size);
    if (copy == nullptr || size != bytes.size()) {
      Fail(state, "the raw record does not load");
      break;
    }
    std::free(copy);
  }
  SetOps(state, 1);
}

}  // namespace

void RegisterBenchmarks() {
  if (!Server().available()) {
    std::fprintf(stderr,
                 "bench_pg_store: no PostgreSQL server (set SEFTA_BENCH_PG_URI "
                 "or SEFTA_TEST_PG_URI); nothing measured\n");
    return;
  }
  int64_t n = RunSizes().storeCount;
  Register("pg_bytes_save", "sefta", n, SaveSefta)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("pg_bytes_save", "baseline", n, SaveBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("pg_bytes_load", "sefta", n, LoadSefta)->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("pg_bytes_load", "baseline", n, LoadBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace sefta_bench
