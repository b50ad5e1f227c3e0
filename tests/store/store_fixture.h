// The fixture of the database tests: databases of the test's own, every
// database closed and every test hook disarmed at the end, and the global
// lock checked free.
//
// A test runs on one storage backend. SQLite: each database is a file in a
// folder of the test's own. PostgreSQL: each database is a fresh schema on
// the server that SEFTA_TEST_PG_URI names (the test skips without one),
// dropped at the end. Suites derived from BackendTest run every TEST_P on
// both (INSTANTIATE_STORE_BACKENDS); what a test looks at in the store goes
// through the backend-neutral helpers below.
#ifndef SEFTA_TESTS_STORE_STORE_FIXTURE_H_
#define SEFTA_TESTS_STORE_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "store/database.h"
#include "store/file_query.h"
#include "store/pg_test_server.h"
#include "store/temp_dir.h"
#include "support/lock_probe.h"

enum class StoreBackend { kSqlite, kPostgres };

inline std::string HexOf(const std::string& bytes);

inline std::string StoreBackendName(StoreBackend backend) {
  return backend == StoreBackend::kSqlite ? "SQLite" : "PostgreSQL";
}

// How gtest shows the parameter (ctest lists it beside each test).
inline void PrintTo(StoreBackend backend, std::ostream* out) {
  *out << StoreBackendName(backend);
}

// "SQLite" / "PostgreSQL", as the suffix of a parameterised test's name.
struct StoreBackendParamName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return StoreBackendName(info.param);
  }
};

// The backends this build has.
inline std::vector<StoreBackend> StoreBackends() {
#if SEFTA_HAVE_LIBPQ
  return {StoreBackend::kSqlite, StoreBackend::kPostgres};
#else
  return {StoreBackend::kSqlite};
#endif
}

class StoreTest : public testing::Test {
 protected:
  explicit StoreTest(StoreBackend backend = StoreBackend::kSqlite)
      : backend_(backend) {}

  // Skips a PostgreSQL test when there is no server. Fixtures with a SetUp
  // of their own call this first and return when IsSkipped().
  void SetUp() override {
#if SEFTA_HAVE_LIBPQ
    if (backend_ == StoreBackend::kPostgres && PgTestUri().empty()) {
      GTEST_SKIP() << kPgSkipReason;
    }
#endif
  }

  void TearDown() override {
    sefta::base::testhooks::DisarmAll();
    for (DbHandle db : opened_) {
      if (sefta::store::iSefDbIsOpen(db)) SeftaCloseDb(db, 0);
    }
    EXPECT_EQ(sefta::store::dbProject, nullptr)
        << "closing left the database project open";
    EXPECT_TRUE(GlobalLockIsFree());
  }

  StoreBackend backend() const { return backend_; }
  bool OnPostgres() const { return backend_ == StoreBackend::kPostgres; }

  // The connection text of the test's database `file`: the file's path, or
  // the URI of a schema of its own (made on first use).
  std::string PathOf(const std::string& file = "store.db") {
#if SEFTA_HAVE_LIBPQ
    if (OnPostgres()) return Schema(file).uri();
#endif
    return dir_.File(file);
  }

  // Opens a database of the test; null (and a test failure) when it does
  // not open.
  DbHandle Open(const std::string& file = "store.db", uint8_t mode = 1) {
    DbHandle db = nullptr;
    const std::string path = PathOf(file);
    SeftaStatus status = SeftaOpenDb(path.c_str(), mode, &db);
    EXPECT_EQ(status, SEFTA_OK) << "opening " << path;
    if (db != nullptr) opened_.push_back(db);
    return db;
  }

  // ---- What the store holds, seen with a connection of the test's own ----

  // Whether a store has been made for `file` (the file exists; the schema
  // has the store's tables).
  bool StoreExists(const std::string& file = "store.db") {
#if SEFTA_HAVE_LIBPQ
    if (OnPostgres()) {
      PgSchema& schema = Schema(file);
      return schema.One("SELECT count(*) FROM pg_tables WHERE schemaname = '" +
                        schema.name() + "' AND tablename = 'sefta_meta'") ==
             "1";
    }
#endif
    return std::filesystem::exists(dir_.File(file));
  }

  // The rows of the store's table "objects" or "items".
  std::string CountRows(const std::string& table,
                        const std::string& file = "store.db") {
#if SEFTA_HAVE_LIBPQ
    if (OnPostgres()) {
      return Schema(file).One("SELECT count(*) FROM sefta_" + table);
    }
#endif
    return QueryOne(dir_.File(file), "SELECT count(*) FROM " + table);
  }

  // The items of the stored record object `name`, in order, as
  // "item|HEX" with the value's bytes in upper-case hex.
  std::vector<std::string> StoredItems(const std::string& name,
                                       const std::string& file = "store.db") {
#if SEFTA_HAVE_LIBPQ
    if (OnPostgres()) {
      return Schema(file).Rows(
          "SELECT item, upper(encode(value, 'hex')) FROM sefta_items WHERE "
          "class = 'SeftaLib/DBRecord' AND name = '" +
          name + "' ORDER BY seq");
    }
#endif
    return QueryRows(dir_.File(file),
                     "SELECT item, hex(value) FROM items WHERE class = "
                     "'SeftaLib/DBRecord' AND name = '" +
                         name + "' ORDER BY seq");
  }

  // "ok" when the store is sound: SQLite's integrity check; on a server,
  // no item without its object.
  std::string StoreCheck(const std::string& file = "store.db") {
#if SEFTA_HAVE_LIBPQ
    if (OnPostgres()) {
      const std::string orphans = Schema(file).One(
          "SELECT count(*) FROM sefta_items i WHERE NOT EXISTS (SELECT 1 "
          "FROM sefta_objects o WHERE o.name = i.name AND o.class = i.class)");
      return orphans == "0" ? "ok" : orphans + " items without their object";
    }
#endif
    return QueryOne(dir_.File(file), "PRAGMA integrity_check");
  }

  // Runs a statement on the store with a connection of the test's own, in
  // SQLite's words or the server's (whose tables carry the prefix
  // "sefta_"); the rows it gives, or one "<error> ..." row.
  std::vector<std::string> OnStore(const std::string& sqliteSql,
                                   const std::string& pgSql,
                                   const std::string& file = "store.db") {
#if SEFTA_HAVE_LIBPQ
    if (OnPostgres()) return Schema(file).Rows(pgSql);
#endif
    (void)pgSql;
    return QueryRows(dir_.File(file), sqliteSql);
  }

  // Overwrites, behind the library's back, the bytes of item `item` of the
  // stored record object `name`, as damage on the disk or another program
  // would.
  void SetStoredValue(const std::string& name, const std::string& item,
                      const std::string& bytes,
                      const std::string& file = "store.db") {
    const std::string where =
        " WHERE class = 'SeftaLib/DBRecord' AND name = '" + name +
        "' AND item = '" + item + "'";
    EXPECT_EQ(OnStore("UPDATE items SET value = x'" + HexOf(bytes) + "'" +
                          where,
                      "UPDATE sefta_items SET value = decode('" +
                          HexOf(bytes) + "', 'hex')" + where,
                      file),
              std::vector<std::string>{});
  }

  // What the repository says when a read-only open finds no store.
  const char* MissingStoreReason() const {
    return OnPostgres() ? "holds no store" : "does not exist";
  }

  TempDir dir_;
  std::vector<DbHandle> opened_;

 private:
#if SEFTA_HAVE_LIBPQ
  PgSchema& Schema(const std::string& file) {
    std::unique_ptr<PgSchema>& schema = schemas_[file];
    if (schema == nullptr) schema = std::make_unique<PgSchema>();
    return *schema;
  }
  std::map<std::string, std::unique_ptr<PgSchema>> schemas_;
#endif
  StoreBackend backend_;
};

// The suites that run on every backend: TEST_P, then
// INSTANTIATE_STORE_BACKENDS(Suite).
class BackendTest : public StoreTest,
                    public testing::WithParamInterface<StoreBackend> {
 protected:
  BackendTest() : StoreTest(GetParam()) {}
};

#define INSTANTIATE_STORE_BACKENDS(suite)                                 \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                               \
                           testing::ValuesIn(StoreBackends()),            \
                           StoreBackendParamName())

// The bytes as upper-case hex, as the store helpers show values.
inline std::string HexOf(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", c);
    hex += pair;
  }
  return hex;
}

// A collection of a few properties and resources, different per seed. The
// caller deletes it.
inline ImpHandle MakeCollection(int seed) {
  ImpHandle collection = SeftaImpCreateImpHandle();
  EXPECT_NE(collection, nullptr);
  if (collection == nullptr) return nullptr;
  for (int i = 0; i < 3; ++i) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = seed * 100 + i;
    std::string name = "Prop" + std::to_string(seed) + "_" + std::to_string(i);
    EXPECT_EQ(SeftaAddProperty(collection, seed * 10 + i, name.c_str(), &value,
                               SEFTA_ADD_EXCLUSIVE | SEFTA_SEARCH_BY_NAME),
              SEFTA_OK);
    std::string resource =
        "Res" + std::to_string(seed) + "_" + std::to_string(i);
    EXPECT_EQ(SeftaAddResEx(collection, seed * 10 + i, resource.c_str(), "WS1",
                            "C:\\Folder", static_cast<uint32_t>(i),
                            SEFTA_ADD_EXCLUSIVE | SEFTA_SEARCH_BY_NAME),
              SEFTA_OK);
  }
  return collection;
}

// The serialized bytes of a collection.
inline std::string SerializedBytes(ImpHandle collection) {
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(SeftaSerialize(collection, &buffer, &size), SEFTA_OK);
  std::string bytes(static_cast<const char*>(buffer), size);
  SeftaFree(buffer, size);
  return bytes;
}

#endif  // SEFTA_TESTS_STORE_STORE_FIXTURE_H_
