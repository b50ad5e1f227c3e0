// A store of schema version 1, the format before records carried
// checksums, on both backends: a read-only open reads it as it is and
// leaves it so, and the first read-write open (or the switch to writing)
// brings it to the current version, after which every record is verified.
//
// The SQLite store is tests/store/fixtures/store-v1.db, written by the
// library of that version. The PostgreSQL store is made here with the
// statements that version ran (kVersion1Schema) and the rows of that file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "frame/library_state.h"
#include "repository/obr.h"
#include "sefta/sefta.h"
#include "store/check.h"
#include "store/store_fixture.h"

namespace {

using sefta::store::CheckFindings;
using sefta::store::dbProject;
using sefta::store::iSefCheckStore;
using sefta::store::StoreFault;

const std::string kFixture = std::string(SEFTA_TEST_FIXTURES) + "/store-v1.db";
// The same records as written by the library of version 2, with checksums
// and without a change log.
const std::string kFixtureV2 =
    std::string(SEFTA_TEST_FIXTURES) + "/store-v2.db";

// What the first read-write open of version 1 created on a server.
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

struct FixtureRecord {
  RecordKind kind;
  int64_t id;
  const char* name;
};

// The records of the fixture, in the listing's order.
const FixtureRecord kRecords[] = {
    {SEFTA_KIND_GROUP, -5, "-5_Group"},
    {SEFTA_KIND_USER, 1, "1_User"},
    {SEFTA_KIND_USER, 2, "2_User"},  // an empty collection
    {SEFTA_KIND_USER, 4711, "4711_User"},
    {SEFTA_KIND_SLP_GROUP, 3, "3_SLPGroup"},
};

std::string BytesOfHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

int CollectEntry(void* context, const SeftaRecordEntry* record) {
  std::string line = record->name;
  line += record->fault != nullptr ? std::string(": ") + record->fault
                                   : " " + std::to_string(record->size);
  static_cast<std::vector<std::string>*>(context)->push_back(line);
  return 0;
}

class UpgradeTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    // The Data of every record as the old library stored it.
    const std::string copy = dir_.File("fixture-copy.db");
    std::filesystem::copy_file(kFixture, copy);
    for (const std::string& row :
         QueryRows(copy, "SELECT name, hex(value) FROM items WHERE "
                         "item = 'Data'")) {
      const size_t bar = row.find('|');
      data_[row.substr(0, bar)] = BytesOfHex(row.substr(bar + 1));
    }
    ASSERT_EQ(data_.size(), std::size(kRecords));
  }

  // A store of version 1 for `file`: a copy of the fixture, or its rows in
  // a schema of the old layout.
  void MakeVersion1Store(const std::string& file = "store.db") {
    if (!OnPostgres()) {
      std::filesystem::copy_file(kFixture, PathOf(file));
      return;
    }
    for (const char* sql : kVersion1Schema) {
      ASSERT_EQ(OnStore("", sql, file), std::vector<std::string>{}) << sql;
    }
    const std::string copy = dir_.File("fixture-copy.db");
    for (const std::string& row :
         QueryRows(copy, "SELECT name || '|' || class FROM objects")) {
      const size_t bar = row.find('|');
      ASSERT_EQ(OnStore("", "INSERT INTO sefta_objects(name, class) VALUES('" +
                                row.substr(0, bar) + "', '" +
                                row.substr(bar + 1) + "')",
                        file),
                std::vector<std::string>{});
    }
    for (const std::string& row :
         QueryRows(copy, "SELECT name, class, seq, item, hex(value) FROM "
                         "items")) {
      std::vector<std::string> column;
      for (size_t start = 0;;) {
        const size_t bar = row.find('|', start);
        column.push_back(row.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      ASSERT_EQ(OnStore("", "INSERT INTO sefta_items VALUES('" + column[0] +
                                "', '" + column[1] + "', " + column[2] +
                                ", '" + column[3] + "', decode('" + column[4] +
                                "', 'hex'))",
                        file),
                std::vector<std::string>{});
    }
  }

  // A store of version 2: a copy of its fixture, or on a server the store
  // of version 1 with the checksums of that file.
  void MakeVersion2Store() {
    if (!OnPostgres()) {
      std::filesystem::copy_file(kFixtureV2, PathOf());
      return;
    }
    MakeVersion1Store();
    ASSERT_EQ(OnStore("", "ALTER TABLE sefta_objects ADD COLUMN checksum "
                          "BIGINT"),
              std::vector<std::string>{});
    for (const std::string& row :
         QueryRows(kFixtureV2, "SELECT name, class, checksum FROM objects")) {
      const size_t bar = row.find('|');
      const size_t second = row.find('|', bar + 1);
      ASSERT_EQ(OnStore("", "UPDATE sefta_objects SET checksum = " +
                                row.substr(second + 1) + " WHERE name = '" +
                                row.substr(0, bar) + "' AND class = '" +
                                row.substr(bar + 1, second - bar - 1) + "'"),
                std::vector<std::string>{});
    }
    ASSERT_EQ(OnStore("", "UPDATE sefta_meta SET value = '2' WHERE key = "
                          "'schema_version'"),
              std::vector<std::string>{});
  }

  // Every row of the store's objects and items, as text.
  std::vector<std::string> StoredRows() {
    std::vector<std::string> rows = OnStore(
        "SELECT name || ' ' || class || ' ' || checksum FROM objects "
        "ORDER BY name, class",
        "SELECT name || ' ' || class || ' ' || checksum FROM sefta_objects "
        "ORDER BY name, class");
    const std::vector<std::string> items = OnStore(
        "SELECT name || ' ' || class || ' ' || seq || ' ' || item || ' ' || "
        "hex(value) FROM items ORDER BY name, class, seq",
        "SELECT name || ' ' || class || ' ' || seq || ' ' || item || ' ' || "
        "upper(encode(value, 'hex')) FROM sefta_items ORDER BY name, class, "
        "seq");
    rows.insert(rows.end(), items.begin(), items.end());
    return rows;
  }

  // The schema version the store says it has.
  std::string Version(const std::string& file = "store.db") {
    const std::vector<std::string> rows =
        OnStore("PRAGMA user_version",
                "SELECT value FROM sefta_meta WHERE key = 'schema_version'",
                file);
    return rows.size() == 1 ? rows[0] : "<none>";
  }

  // Every record of the fixture loads with the bytes the old library
  // stored (the empty collection is refused as ever), and the listing shows
  // them all, sound, and no other.
  void ExpectEveryRecordAsStored(DbHandle db, bool listing = true) {
    for (const FixtureRecord& record : kRecords) {
      SCOPED_TRACE(record.name);
      void* data = nullptr;
      uint32_t size = 0;
      const SeftaStatus status =
          SeftaLoadById(db, &data, &size, record.kind, record.id);
      if (data_[record.name].size() <= 1) {
        EXPECT_EQ(status, SEFTA_REPOSITORY_FAILURE);
        continue;
      }
      ASSERT_EQ(status, SEFTA_OK);
      EXPECT_EQ(std::string(static_cast<char*>(data), size),
                data_[record.name]);
      SeftaFree(data, size);
    }
    if (!listing) return;
    std::vector<std::string> listed;
    ASSERT_EQ(SeftaForEachRecordEx(db, CollectEntry, &listed), SEFTA_OK);
    std::vector<std::string> expected;
    for (const FixtureRecord& record : kRecords) {
      expected.push_back(std::string(record.name) + " " +
                         std::to_string(data_[record.name].size()));
    }
    EXPECT_EQ(listed, expected);
  }

  // The items of the fixture's object of another class, as loaded.
  std::string NoteName(DbHandle db) {
    void* handle = nullptr;
    uint32_t detail = 0;
    EXPECT_EQ(OBR_InitObjectHandle(&handle), OBR_OK);
    std::string name = "<does not load>";
    if (OBR_LoadObject(dbProject, db, "note", OBR_LOAD_FOR_READ, handle,
                       &detail) == OBR_OK) {
      char text[32] = {};
      uint32_t length = sizeof text;
      EXPECT_EQ(OBR_GetProperty(handle, "Name", text, &length, &detail),
                OBR_OK);
      name.assign(text, length);
      OBR_UnloadObjectEx(handle, 0, &detail);
    }
    OBR_FreeObjectHandle(&handle);
    return name;
  }

  std::vector<std::string> CheckLines(DbHandle db) {
    CheckFindings check;
    EXPECT_EQ(iSefCheckStore(db, &check), SEFTA_OK);
    std::vector<std::string> lines;
    for (const StoreFault& fault : check.faults) lines.push_back(fault.text);
    return lines;
  }

  std::map<std::string, std::string> data_;
};

INSTANTIATE_STORE_BACKENDS(UpgradeTest);

TEST_P(UpgradeTest, AStoreOfVersion1IsReadAsItIsAndUpgradedByAReadWriteOpen) {
  MakeVersion1Store();
  {
    SCOPED_TRACE("read-only: read as it is, unverified, and left so");
    DbHandle db = Open("store.db", 2);
    ASSERT_NE(db, nullptr);
    ExpectEveryRecordAsStored(db);
    EXPECT_EQ(NoteName(db), "FontSize");
    const std::vector<std::string> faults = CheckLines(db);
    ASSERT_EQ(faults.size(), 1u) << "a storage fault alone";
    EXPECT_NE(faults[0].find("schema version 1, whose objects carry no "
                             "checksums"),
              std::string::npos)
        << faults[0];
    ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
    EXPECT_EQ(Version(), "1");
    if (!OnPostgres()) {
      EXPECT_EQ(QueryOne(PathOf(), "SELECT sql FROM sqlite_master WHERE "
                                   "name = 'objects'")
                    .find("checksum"),
                std::string::npos);
    }
  }

  SCOPED_TRACE("read-write: upgraded, then verified");
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Version(), "3");
  EXPECT_EQ(OnStore("SELECT count(*) FROM objects WHERE checksum IS NULL",
                    "SELECT count(*) FROM sefta_objects WHERE checksum IS "
                    "NULL"),
            std::vector<std::string>{"0"});
  ExpectEveryRecordAsStored(db);
  EXPECT_EQ(NoteName(db), "FontSize");
  EXPECT_EQ(CheckLines(db), std::vector<std::string>{});

  std::string damaged = data_["1_User"];
  damaged[damaged.size() / 2] ^= 1;
  SetStoredValue("1_User", "Data", damaged);
  void* data = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(SeftaLoadById(db, &data, &size, SEFTA_KIND_USER, 1),
            SEFTA_REPOSITORY_FAILURE)
      << "a byte changed in an upgraded store is noticed";
  EXPECT_EQ(data, nullptr);
  ASSERT_EQ(SeftaSaveById(db, data_["1_User"].data(),
                          static_cast<uint32_t>(data_["1_User"].size()),
                          SEFTA_KIND_USER, 1),
            SEFTA_OK);
  ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);

  DbHandle reopened = Open("store.db", 2);
  ASSERT_NE(reopened, nullptr);
  ExpectEveryRecordAsStored(reopened);
  EXPECT_EQ(CheckLines(reopened), std::vector<std::string>{});
}

// What a read-only open of an old store can verify, it does: a record that
// is not the one its name says is refused there too.
TEST_P(UpgradeTest, AReadOnlyStoreOfVersion1StillRefusesARecordOfAnotherName) {
  MakeVersion1Store();
  for (const char* table : {"objects", "items"}) {
    const std::string set =
        std::string(" SET name = '8_User' WHERE name = '4711_User'");
    ASSERT_EQ(OnStore(std::string("UPDATE ") + table + set,
                      std::string("UPDATE sefta_") + table + set),
              std::vector<std::string>{});
  }
  DbHandle db = Open("store.db", 2);
  ASSERT_NE(db, nullptr);
  void* data = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(SeftaLoadById(db, &data, &size, SEFTA_KIND_USER, 8),
            SEFTA_REPOSITORY_FAILURE);
  std::vector<std::string> listed;
  ASSERT_EQ(SeftaForEachRecordEx(db, CollectEntry, &listed), SEFTA_OK);
  EXPECT_EQ(listed[3], "8_User: its Id item holds 4711, not the 8 of its name");
}

// A read-only handle switched to writing upgrades the store first, so that
// nothing is ever written without its checksum.
TEST_P(UpgradeTest, SwitchingAReadOnlyHandleToWritingUpgradesTheStore) {
  MakeVersion1Store();
  DbHandle db = Open("store.db", 2);
  ASSERT_NE(db, nullptr);
  uint32_t detail = 0;
  ASSERT_EQ(OBR_SwitchToWrite(dbProject, db, &detail), OBR_OK)
      << OBR_GetLastErrorText();
  EXPECT_EQ(Version(), "3");
  ImpHandle collection = MakeCollection(5);
  const std::string bytes = SerializedBytes(collection);
  SeftaImpDeleteImpHandle(collection);
  ASSERT_EQ(SeftaSaveById(db, bytes.data(),
                          static_cast<uint32_t>(bytes.size()), SEFTA_KIND_USER,
                          5),
            SEFTA_OK);
  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(SeftaLoadById(db, &data, &size, SEFTA_KIND_USER, 5), SEFTA_OK);
  EXPECT_EQ(std::string(static_cast<char*>(data), size), bytes);
  SeftaFree(data, size);
  ExpectEveryRecordAsStored(db, false);
  EXPECT_EQ(CheckLines(db), std::vector<std::string>{});
}

// A store of version 2 keeps no change versions: read-only it is read as
// it is and refuses the version calls; the first read-write open adds the
// change log, empty, and leaves every stored row as it was, after which the
// old records have version 0 and each change gives a new one.
TEST_P(UpgradeTest, AStoreOfVersion2GainsAnEmptyChangeLogAndKeepsItsRows) {
  MakeVersion2Store();
  const std::vector<std::string> rowsBefore = StoredRows();
  ASSERT_EQ(rowsBefore.size(), 6u + 18u) << "six objects and their items";
  {
    SCOPED_TRACE("read-only: read as it is, without versions");
    DbHandle db = Open("store.db", 2);
    ASSERT_NE(db, nullptr);
    ExpectEveryRecordAsStored(db);
    EXPECT_EQ(CheckLines(db), std::vector<std::string>{});
    int64_t version = -1;
    EXPECT_EQ(SeftaGetRecordVersion(db, SEFTA_KIND_USER, 1, &version),
              SEFTA_CANNOT);
    EXPECT_EQ(version, 0);
    SeftaChange change{};
    EXPECT_EQ(SeftaWaitForRecordChange(db, SEFTA_KIND_USER, 1, 0, 0, &change),
              SEFTA_CANNOT);
    ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
    EXPECT_EQ(Version(), "2");
  }

  SCOPED_TRACE("read-write: upgraded, the rows as they were");
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Version(), "3");
  EXPECT_EQ(StoredRows(), rowsBefore);
  EXPECT_EQ(OnStore("SELECT count(*) FROM changes",
                    "SELECT count(*) FROM sefta_changes"),
            std::vector<std::string>{"0"});
  ExpectEveryRecordAsStored(db);
  EXPECT_EQ(NoteName(db), "FontSize");
  EXPECT_EQ(CheckLines(db), std::vector<std::string>{});
  int64_t version = -1;
  ASSERT_EQ(SeftaGetDbVersion(db, &version), SEFTA_OK);
  EXPECT_EQ(version, 0);
  for (const FixtureRecord& record : kRecords) {
    ASSERT_EQ(SeftaGetRecordVersion(db, record.kind, record.id, &version),
              SEFTA_OK);
    EXPECT_EQ(version, 0) << record.name;
  }
  ASSERT_EQ(SeftaDeleteById(db, nullptr, 0, SEFTA_KIND_GROUP, -5, 0),
            SEFTA_OK);
  ASSERT_EQ(SeftaGetRecordVersion(db, SEFTA_KIND_GROUP, -5, &version),
            SEFTA_OK);
  EXPECT_EQ(version, 1);
  ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);

  DbHandle reopened = Open("store.db", 2);
  ASSERT_NE(reopened, nullptr);
  ASSERT_EQ(SeftaGetRecordVersion(reopened, SEFTA_KIND_GROUP, -5, &version),
            SEFTA_OK);
  EXPECT_EQ(version, 1);
  ASSERT_EQ(SeftaGetRecordVersion(reopened, SEFTA_KIND_USER, 4711, &version),
            SEFTA_OK);
  EXPECT_EQ(version, 0);
  ASSERT_EQ(SeftaCloseDb(reopened, 0), SEFTA_OK);
}

}  // namespace
