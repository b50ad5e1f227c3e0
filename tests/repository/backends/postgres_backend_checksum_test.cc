// PostgresBackend's checksums, on the server that SEFTA_TEST_PG_URI names:
// every object row holds the checksum of its items, which every load and
// listing checks, and a store of schema version 1 (without them) is read as
// it is by a read-only session and upgraded once, in batches, by the first
// read-write opens, however many come at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "repository/backends/postgres_backend.h"
#include "repository/storage_backend.h"
#include "repository/stored_checksum.h"
#include "store/pg_test_server.h"

#if SEFTA_HAVE_LIBPQ

namespace {

using sefta::repo::ChecksumOfItems;
using sefta::repo::ItemBytes;
using sefta::repo::OpenBackend;
using sefta::repo::StorageBackend;
using sefta::repo::StoredObject;

// Holds the stored checksums against ones computed here from the same items, on a real PostgreSQL
// server. One test saves through a backend, damages the rows by SQL behind its back and collects
// what Load, LoadItems and ForEach say. The other two lay down a version 1 store by hand, then
// open it read-only or from four threads at once. SetUp must have made the schema before a test
// can open a backend or run SQL.
constexpr const char* kClass = "SeftaLib/DBRecord";

// What the first read-write open of version 1 created.
constexpr const char* kVersion1Schema[] = {
    "CREATE TABLE sefta_meta("
    " key TEXT COLLATE \"C\" PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE sefta_objects("
    " name TEXT COLLATE \"C\" NOT NULL, class TEXT COLLATE \"C\" NOT NULL,"
    " PRIMARY KEY(name, class))",
    "CREATE TABLE sefta_items("
    " name TEXT COLLATE \"C\" NOT NULL, class TEXT COLLATE \"C\" NOT NULL,"
    " seq INTEGER NOT NULL, item TEXT COLLATE \"C\" NOT NULL,"
    " value BYTEA NOT NULL, PRIMARY KEY(name, class, seq))",
    "INSERT INTO sefta_meta(key, value) VALUES ('application', 'sefta'),"
    " ('schema_version', '1')",
};

// Objects "0_User" ... "<count-1>_User" as version 1 saved them, each with
// an Id of its number and the Data "data <number>", and one without items.
constexpr int kObjects = 1234;

// Returns the statements in the order they must run, tables before rows. Version1Store(3) makes
// 0_User, 1_User, 2_User and "empty": four object rows and six item rows.
std::vector<std::string> Version1Store(int count) {
  std::vector<std::string> sql(std::begin(kVersion1Schema),
                               std::end(kVersion1Schema));
  // generate_series includes its upper end, so 1234 objects need the numbers 0 to 1233.
  const std::string n = std::to_string(count - 1);
  sql.push_back(
      "INSERT INTO sefta_objects SELECT g || '_User', 'SeftaLib/DBRecord' "
      "FROM generate_series(0, " + n + ") g");
  // This object has no item rows, so an upgrade that went by sefta_items alone would miss it.
  sql.push_back(
      "INSERT INTO sefta_objects VALUES ('empty', 'SeftaLib/DBRecord')");
  // int8send writes eight bytes, the highest first; ChecksumOf builds the same bytes in C++.
  sql.push_back(
      "INSERT INTO sefta_items SELECT g || '_User', 'SeftaLib/DBRecord', 0, "
      "'Id', int8send(g::bigint) FROM generate_series(0, " + n + ") g");
  sql.push_back(
      "INSERT INTO sefta_items SELECT g || '_User', 'SeftaLib/DBRecord', 1, "
      "'Data', convert_to('data ' || g, 'UTF8') FROM generate_series(0, " +
      n + ") g");
  return sql;
}

// The checksum of object `number` of Version1Store.
std::string ChecksumOf(int number) {
  std::string id(8, '\0');
  for (int i = 0; i < 8; ++i) {
    // Highest byte first, as int8send does: 1233 is 0x04D1, so id[6] becomes 0x04 and id[7] 0xD1.
    id[7 - i] = static_cast<char>(static_cast<uint64_t>(number) >> (8 * i));
  }
  const std::string data = "data " + std::to_string(number);
  // Same names and same order as seq 0 and 1 in Version1Store.
  const ItemBytes items[] = {{"Id", id}, {"Data", data}};
  return std::to_string(ChecksumOfItems(items, 2));
}

class PostgresChecksumTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets a null schema_.
    if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
    schema_ = std::make_unique<PgSchema>();
  }

  // Uses EXPECT because ASSERT needs a function that returns void. A failed open is recorded, and
  // the caller gets whatever the open left, possibly null.
  std::unique_ptr<StorageBackend> OpenOk(uint32_t mode) {
    std::unique_ptr<StorageBackend> backend;
    std::string error;
    EXPECT_EQ(OpenBackend(schema_->uri(), mode, &backend, &error), OBR_OK)
        << error;
    return backend;
  }

  // For statements that yield no rows; any row that comes back fails the test and shows the
  // statement.
  void Run(const std::string& sql) {
    EXPECT_EQ(schema_->Rows(sql), std::vector<std::string>{}) << sql;
  }

  // What a load, a load of the items and a listing say of `name`: "ok", or
  // the status and the error (the listing's damage).
  std::vector<std::string> Loads(StorageBackend& backend,
                                 const std::string& name) {
    // Filled in a fixed order: Load, LoadItems, ForEach. If the listing does not visit `name`,
    // there are just two entries, which is why callers compare the size or the whole list.
    std::vector<std::string> seen;
    std::string error;
    StoredObject object;
    ObrStatus status = backend.Load(kClass, name, &object, &error);
    seen.push_back(status == OBR_OK ? "ok"
                                    : std::to_string(status) + " " + error);
    // The callback drops the items, since the status of the whole call is what counts here.
    status = backend.LoadItems(
        kClass, name, [](std::string_view, std::string_view) { return OBR_OK; },
        &error);
    seen.push_back(status == OBR_OK ? "ok"
                                    : std::to_string(status) + " " + error);
    // A damaged object does not fail the listing: the call returns OBR_OK and the object carries
    // its fault in `damage`.
    EXPECT_EQ(backend.ForEach(
                  kClass,
                  [&](const StoredObject& listed) {
                    if (listed.name == name) {
                      seen.push_back(listed.damage.empty() ? "ok"
                                                           : listed.damage);
                    }
                    return true;
                  },
                  &error),
              OBR_OK);
    return seen;
  }

  // Null when the test is skipped. The backends are locals of the test bodies, so they are closed
  // before this is destroyed.
  std::unique_ptr<PgSchema> schema_;
};

// One "ok" each for Load, LoadItems and ForEach, as Loads collects them.
const std::vector<std::string> kAllOk = {"ok", "ok", "ok"};

TEST_F(PostgresChecksumTest, EveryLoadAndListingChecksTheItems) {
  auto backend = OpenOk(OBR_MODE_READWRITE);
  const StoredObject object{
      kClass, "1_User", {{"Id", std::string(8, '\1')}, {"Data", "abc"}}};
  std::string error;
  ASSERT_EQ(backend->Save(object, &error), OBR_OK) << error;
  const ItemBytes items[] = {{"Id", object.items[0].bytes},
                             {"Data", object.items[1].bytes}};
  // The store holds a single object, so the query needs no WHERE.
  EXPECT_EQ(schema_->One("SELECT checksum FROM sefta_objects"),
            std::to_string(ChecksumOfItems(items, 2)));
  EXPECT_EQ(Loads(*backend, "1_User"), kAllOk);

  const struct {
    const char* what;
    const char* sql;
    // Must appear in all three entries that Loads returns.
    const char* fault;
  } damages[] = {
      {"a changed byte",
       "UPDATE sefta_items SET value = 'abd' WHERE item = 'Data'",
       "do not match the checksum"},
      {"a lost row", "DELETE FROM sefta_items WHERE seq = 0",
       "do not match the checksum"},
      {"a renamed item", "UPDATE sefta_items SET item = 'Kind' WHERE seq = 0",
       "do not match the checksum"},
      {"no checksum", "UPDATE sefta_objects SET checksum = NULL",
       "carries no checksum"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    // Saving again replaces the rows and the checksum, so each damage starts from a sound object
    // and not from the one before.
    ASSERT_EQ(backend->Save(object, &error), OBR_OK) << error;
    Run(damage.sql);
    const std::vector<std::string> seen = Loads(*backend, "1_User");
    // Stops here on a wrong count, as seen[0] is read below and a missing entry would otherwise go
    // unnoticed.
    ASSERT_EQ(seen.size(), 3u);
    for (const std::string& line : seen) {
      EXPECT_NE(line.find(damage.fault), std::string::npos) << line;
    }
    // rfind at position 0 matches just the start of the text: the status number that Loads puts
    // first, then the error.
    EXPECT_EQ(seen[0].rfind("7 load of '1_User'", 0), 0u) << seen[0];
  }
  ASSERT_EQ(backend->Save(object, &error), OBR_OK) << error;
  EXPECT_EQ(Loads(*backend, "1_User"), kAllOk);
}

TEST_F(PostgresChecksumTest, AVersion1StoreIsReadAsItIsWhileReadOnly) {
  for (const std::string& sql : Version1Store(3)) Run(sql);
  // Were there a checksum, this change would be reported; the loads below still say "ok".
  Run("UPDATE sefta_items SET value = 'changed' WHERE item = 'Data'");
  auto backend = OpenOk(OBR_MODE_READONLY);
  EXPECT_EQ(Loads(*backend, "1_User"), kAllOk) << "no checksum to verify";
  std::vector<std::string> faults;
  std::string error;
  // The check itself succeeds and puts what it found in the list. The changed values add no second
  // fault.
  ASSERT_EQ(backend->Check(&faults, &error), OBR_OK) << error;
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("schema version 1, whose objects carry no "
                           "checksums"),
            std::string::npos)
      << faults[0];
  EXPECT_EQ(schema_->One("SELECT value FROM sefta_meta WHERE key = "
                         "'schema_version'"),
            "1");
  // Limited to this test's schema, as other schemas on the server may have such a column.
  EXPECT_EQ(schema_->One("SELECT count(*) FROM information_schema.columns "
                         "WHERE table_schema = '" +
                         schema_->name() + "' AND column_name = 'checksum'"),
            "0")
      << "a read-only session leaves the store as it is";
}

TEST_F(PostgresChecksumTest, ConcurrentWritableOpensUpgradeAVersion1StoreOnce) {
  for (const std::string& sql : Version1Store(kObjects)) Run(sql);
  constexpr int kOpeners = 4;
  // Sized before the threads start, so each opener writes its own slots without a lock and nothing
  // is moved meanwhile.
  std::vector<std::unique_ptr<StorageBackend>> backends(kOpeners);
  std::vector<ObrStatus> statuses(kOpeners, -1);
  std::vector<std::string> errors(kOpeners);
  {
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) {
      // `i` is captured by value, because the loop goes on changing it while the threads run.
      openers.emplace_back([&, i] {
        statuses[i] = OpenBackend(schema_->uri(), OBR_MODE_READWRITE,
                                  &backends[i], &errors[i]);
      });
    }
    // The results may be read only after every opener has ended.
    for (std::thread& opener : openers) opener.join();
  }
  for (int i = 0; i < kOpeners; ++i) {
    EXPECT_EQ(statuses[i], OBR_OK) << errors[i];
  }
  EXPECT_EQ(schema_->One("SELECT value FROM sefta_meta WHERE key = "
                         "'schema_version'"),
            std::to_string(sefta::repo::kPostgresSchemaVersion));
  // Objects from the first, second and last batch of the upgrade.
  for (int number : {0, 1, 499, 500, 999, kObjects - 1}) {
    EXPECT_EQ(schema_->One("SELECT checksum FROM sefta_objects WHERE name = '" +
                           std::to_string(number) + "_User'"),
              ChecksumOf(number))
        << number;
  }
  // An object without items gets the checksum of an empty list, not NULL.
  EXPECT_EQ(schema_->One("SELECT checksum FROM sefta_objects WHERE name = "
                         "'empty'"),
            std::to_string(ChecksumOfItems(nullptr, 0)));
  // Covers the objects that the samples above leave out.
  EXPECT_EQ(schema_->One("SELECT count(*) FROM sefta_objects WHERE checksum "
                         "IS NULL"),
            "0");
  size_t listed = 0;
  std::string error;
  ASSERT_NE(backends[0], nullptr);
  EXPECT_EQ(backends[0]->ForEach(
                kClass,
                [&listed](const StoredObject& object) {
                  // The listing verifies each object, so an empty damage here means that the
                  // upgraded checksum fits the rows.
                  EXPECT_EQ(object.damage, "") << object.name;
                  ++listed;
                  return true;
                },
                &error),
            OBR_OK);
  // The extra one is "empty": 1235 objects in all.
  EXPECT_EQ(listed, size_t{kObjects} + 1);
}

}  // namespace

#endif  // SEFTA_HAVE_LIBPQ
