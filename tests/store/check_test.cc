// The check of a database (iSefCheckStore) on both backends: a sound store,
// every way a record can be corrupt, faults of the storage itself, parts of
// the check that cannot run, and handles that are not open.
#include "store/check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/test_hooks.h"
#include "repository/obr.h"
#include "sefta/sefta.h"
#include "store/database.h"
#include "store/store_fixture.h"

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::LiveObjectCount;
using sefta::base::testhooks::Site;
using sefta::store::CheckFindings;
using sefta::store::iSefCheckStore;
using sefta::store::StoreFault;

// An objects element whose first object claims 100 bytes but has 3.
const std::string kCut("\x00\x02\x64\x00\x00\x00"
                       "abc",
                       9);

// A collection of nothing but `inner` appended to it, serialized: framed by
// hand as sefta.h documents the bytes, since SeftaAppend refuses buffers
// nested deeper than an expansion reads, and the check must name such
// records too (SeftaSaveById stores any bytes).
std::string Appended(const std::string& inner) {
  std::string bytes("\x01\x01", 2);  // mixed; an appended buffer
  const uint32_t size = static_cast<uint32_t>(inner.size());
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<char>(size >> (8 * i)));
  }
  return bytes + inner;
}

// `inner` inside `levels` appended buffers, one inside the other.
std::string Nested(std::string inner, int levels) {
  for (int i = 0; i < levels; ++i) inner = Appended(inner);
  return inner;
}

// "kind:id: text" per fault, as the check found them, in its order.
std::vector<std::string> FaultLines(const CheckFindings& check) {
  std::vector<std::string> lines;
  for (const StoreFault& fault : check.faults) {
    lines.push_back(fault.what == SEFTA_FAULT_RECORD
                        ? std::to_string(fault.kind) + ":" +
                              std::to_string(fault.id) + ": " + fault.text
                        : "storage: " + fault.text);
  }
  return lines;
}

class CheckTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    db_ = Open();
    ASSERT_NE(db_, nullptr);
  }

  void Save(RecordKind kind, int64_t id, const std::string& bytes) {
    ASSERT_EQ(SeftaSaveById(db_, bytes.data(),
                            static_cast<uint32_t>(bytes.size()), kind, id),
              SEFTA_OK);
  }

  // Runs `sql` on the store with a connection of the test's own: SQLite's
  // or PostgreSQL's text of the statement (the tables' names differ).
  void RunOnStore(const std::string& sqliteSql,
                  [[maybe_unused]] const std::string& pgSql) {
    const std::vector<std::string> rows =
#if SEFTA_HAVE_LIBPQ
        OnPostgres() ? PgQueryRows(PathOf(), pgSql) :
#endif
                     QueryRows(PathOf(), sqliteSql);
    ASSERT_TRUE(rows.empty()) << rows[0];
  }

  // The check of the test's database, expecting it to run.
  CheckFindings Check(DbHandle db = nullptr) {
    CheckFindings check;
    EXPECT_EQ(iSefCheckStore(db != nullptr ? db : db_, &check), SEFTA_OK);
    return check;
  }

  DbHandle db_ = nullptr;
};

INSTANTIATE_STORE_BACKENDS(CheckTest);

// Every kind of sound record, a foreign object beside them, and a
// read-only database: no fault, every record counted, nothing left loaded.
TEST_P(CheckTest, SoundDatabaseHasNoFaultAndCountsEveryRecord) {
  ImpHandle collection = MakeCollection(1);
  const std::string sound = SerializedBytes(collection);
  SeftaImpDeleteImpHandle(collection);
  Save(SEFTA_KIND_USER, 1, sound);
  Save(SEFTA_KIND_USER, 2, std::string(1, '\0'));  // an empty collection
  Save(SEFTA_KIND_GROUP, -5, Nested(sound, 64));   // as deep as may be
  Save(SEFTA_KIND_SLP_GROUP, 3, Appended(std::string(1, '\1')));
  // An object whose name no id forms is no record and is not checked.
  RunOnStore(
      "INSERT INTO objects(name, class) VALUES('007_User', "
      "'SeftaLib/DBRecord')",
      "INSERT INTO sefta_objects(name, class) VALUES('007_User', "
      "'SeftaLib/DBRecord')");

  const int64_t live = LiveObjectCount();
  CheckFindings check = Check();
  EXPECT_EQ(FaultLines(check), std::vector<std::string>{});
  EXPECT_EQ(check.records, 4u);
  EXPECT_EQ(LiveObjectCount(), live);

  DbHandle readOnly = Open("store.db", 2);
  ASSERT_NE(readOnly, nullptr);
  check = Check(readOnly);
  EXPECT_TRUE(check.faults.empty());
  EXPECT_EQ(check.records, 4u);
}

// Each corrupt record is named with why it does not read, in the order of
// kind, then id, while the sound records around them pass.
TEST_P(CheckTest, CorruptRecordsAreNamedWithTheCauseInKindThenIdOrder) {
  ImpHandle collection = MakeCollection(2);
  const std::string sound = SerializedBytes(collection);
  SeftaImpDeleteImpHandle(collection);
  Save(SEFTA_KIND_USER, 1, sound);
  Save(SEFTA_KIND_USER, 9, kCut);
  Save(SEFTA_KIND_USER, -9, std::string("\x00\x07", 2));  // no such kind
  Save(SEFTA_KIND_GROUP, 3, Appended(kCut));
  Save(SEFTA_KIND_GROUP, 4, sound + kCut.substr(1));  // cut after a sound part
  Save(SEFTA_KIND_SLP_GROUP, 0, Nested(sound, 65));
  Save(SEFTA_KIND_SLP_GROUP, 7, Nested(kCut, 2));
  // A record whose stored items the repository does not read.
  Save(SEFTA_KIND_GROUP, 8, sound);
  RunOnStore("UPDATE items SET item = 'Bogus' WHERE name = '8_Group' AND "
             "item = 'Type'",
             "UPDATE sefta_items SET item = 'Bogus' WHERE name = '8_Group' "
             "AND item = 'Type'");

  std::string deep;
  // Buffers of levels 1 to 65; the one of level 65 is refused.
  for (int i = 0; i < 65; ++i) deep += "appended buffer in element 0: ";
  const CheckFindings check = Check();
  const std::vector<std::string> lines = FaultLines(check);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "0:3: appended buffer in element 0: the data does not "
                      "deserialize (status 5)");
  EXPECT_EQ(lines[1], "0:4: the data does not deserialize (status 5)");
  EXPECT_EQ(lines[2].rfind("0:8: the record does not load: ", 0), 0u)
      << lines[2];
  EXPECT_NE(lines[2].find("Bogus"), std::string::npos)
      << "the repository's account: " << lines[2];
  EXPECT_EQ(lines[3], "1:-9: the data does not deserialize (status 5)");
  EXPECT_EQ(lines[4], "1:9: the data does not deserialize (status 5)");
  EXPECT_EQ(lines[5], "2:0: " + deep +
                          "appended buffers are nested more than 64 deep");
  EXPECT_EQ(lines[6], "2:7: appended buffer in element 0: appended buffer "
                      "in element 0: the data does not deserialize (status 5)");
  EXPECT_EQ(check.records, 8u);
}

// The element number counts every element before the buffer, whatever its
// kind.
TEST_P(CheckTest, AFaultyBufferIsNamedByItsElement) {
  ImpHandle collection = MakeCollection(3);  // six elements
  void* copy = malloc(kCut.size());
  memcpy(copy, kCut.data(), kCut.size());
  ASSERT_EQ(SeftaAppend(collection, copy, static_cast<uint32_t>(kCut.size()),
                        0),
            SEFTA_OK);
  Save(SEFTA_KIND_USER, 1, SerializedBytes(collection));
  SeftaImpDeleteImpHandle(collection);
  EXPECT_EQ(FaultLines(Check()),
            std::vector<std::string>{"1:1: appended buffer in element 6: the "
                                     "data does not deserialize (status 5)"});
}

// The storage's own faults come first; a part of the check that cannot
// run is a fault that says why, and the rest is still checked.
TEST_P(CheckTest, StorageFaultsComeFirstAndWhatCannotRunIsAFault) {
  Save(SEFTA_KIND_USER, 1, kCut);
  RunOnStore("INSERT INTO items VALUES('gone', 'SeftaLib/DBRecord', 0, "
             "'Data', x'00')",
             "INSERT INTO sefta_items VALUES('gone', 'SeftaLib/DBRecord', 0, "
             "'Data', '\\x00')");
  EXPECT_EQ(FaultLines(Check()),
            (std::vector<std::string>{
                "storage: 1 item rows belong to no object",
                "1:1: the data does not deserialize (status 5)"}));

  FailNth(Site::kObr, 1, "OBR_CheckStore");
  CheckFindings check = Check();
  EXPECT_EQ(FaultLines(check),
            (std::vector<std::string>{
                "storage: the store's check cannot run: OBR_CheckStore: "
                "failure injected by a test hook",
                "1:1: the data does not deserialize (status 5)"}));

  FailNth(Site::kObr, 1, "OBR_ListObjects");
  check = Check();
  EXPECT_EQ(FaultLines(check),
            (std::vector<std::string>{
                "storage: 1 item rows belong to no object",
                "storage: the records cannot be listed: OBR_ListObjects: "
                "failure injected by a test hook"}));
  EXPECT_EQ(check.records, 0u);

  FailNth(Site::kObr, 1, "OBR_LoadObject");
  EXPECT_EQ(FaultLines(Check())[1],
            "1:1: the record does not load: OBR_LoadObject: failure injected "
            "by a test hook");
}

TEST_P(CheckTest, HandlesThatAreNotOpenGiveSixAndNoFindings) {
  Save(SEFTA_KIND_USER, 1, kCut);
  CheckFindings check;
  check.records = 7;
  int notADatabase = 0;
  EXPECT_EQ(iSefCheckStore(reinterpret_cast<DbHandle>(&notADatabase), &check),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(check.faults.empty());
  EXPECT_EQ(check.records, 0u);
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  EXPECT_EQ(iSefCheckStore(db_, &check), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(check.faults.empty());
}

TEST_P(CheckTest, NoMemoryGivesTwoAndNoFindings) {
  Save(SEFTA_KIND_USER, 1, kCut);
  FailNth(Site::kAlloc, 1);  // the handle of the first record's load
  CheckFindings check;
  EXPECT_EQ(iSefCheckStore(db_, &check), SEFTA_CANNOT);
  EXPECT_TRUE(check.faults.empty());
}

}  // namespace
