// The records by id: naming and layout on disk, raw buffers and whole
// collections saved, loaded and deleted, empty and missing records,
// read-only databases, and the failure of each repository step.
#include "store/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "repository/obr.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "store/database.h"
#include "store/file_query.h"
#include "store/store_fixture.h"
#include "support/lock_probe.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::LiveObjectCount;
using sefta::base::testhooks::Site;
using sefta::store::kLoadPadding;

// Loads the record of (kind, id) as bytes; "<status N>" when it fails.
std::string LoadBytes(DbHandle db, RecordKind kind, int64_t id) {
  // The caller owns nothing afterwards: the bytes are copied into a string and the buffer is freed
  // here. A missing record (status 6) comes back as "<status 6>", the text the tests compare with
  // to show that a record is gone.
  void* buffer = nullptr;
  uint32_t size = 0;
  SeftaStatus status = SeftaLoadById(db, &buffer, &size, kind, id);
  if (status != SEFTA_OK) return "<status " + std::to_string(status) + ">";
  // The length is passed explicitly, so zero bytes inside the data are kept. The size does not
  // include the padding that follows the data in the buffer.
  std::string bytes(static_cast<const char*>(buffer), size);
  SeftaFree(buffer, size);
  return bytes;
}

// Opens a database before each test body, once per backend.
class RecordsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check a skipped
    // backend would still try to open a database.
    if (IsSkipped()) return;
    db_ = Open();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use db_ without
    // checking it again.
    ASSERT_NE(db_, nullptr);
  }

  // A test that closes this handle goes on with a second one of its own and must not use db_ after
  // that.
  DbHandle db_ = nullptr;
};

INSTANTIATE_STORE_BACKENDS(RecordsTest);

// What a save leaves in the file: one DBRecord object per name with the
// items Id (the id's 8 bytes as in memory), Type (the kind byte) and Data,
// in that order.
TEST_P(RecordsTest, SaveWritesTheRecordObjectOfTheKindsName) {
  // The ids are chosen for their byte patterns: 4711 is 0x1267, which a little-endian machine
  // stores as 67 12 and six zero bytes, and -1 is eight FF bytes. The user and the SLP group share
  // the id 4711, so only the kind in the name keeps their records apart.
  struct Case {
    RecordKind kind;
    int64_t id;
    const char* name;
    const char* idHex;
    const char* typeHex;
  } cases[] = {
      {SEFTA_KIND_USER, 4711, "4711_User", "6712000000000000", "01"},
      {SEFTA_KIND_GROUP, -1, "-1_Group", "FFFFFFFFFFFFFFFF", "00"},
      {SEFTA_KIND_SLP_GROUP, 4711, "4711_SLPGroup", "6712000000000000", "02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data differs from case to case, so a record read under the wrong name would show.
    const std::string data = std::string("data of ") + c.name;
    ASSERT_EQ(SeftaSaveById(db_, data.data(),
                            static_cast<uint32_t>(data.size()), c.kind, c.id),
              SEFTA_OK);
    // The vectors are compared element by element, so a changed order of items fails as well as a
    // changed value.
    const std::vector<std::string> expected = {
        std::string("Id|") + c.idHex, std::string("Type|") + c.typeHex,
        "Data|" + HexOf(data)};
    EXPECT_EQ(StoredItems(c.name), expected);
    EXPECT_EQ(LoadBytes(db_, c.kind, c.id), data);
  }
  // Three saves with two distinct ids must leave three objects; two would mean that one kind had
  // overwritten another.
  EXPECT_EQ(CountRows("objects"), "3");
}

// A kind other than 0, 1 and 2 has no record name of its own: every record
// function refuses it with 1 before it touches the database, so kind 5 /
// id 1 and kind 9 / id 777 no longer overwrite one another's record of the
// empty name. The collection of SeftaDeleteImpById stays the caller's.
TEST_P(RecordsTest, KindsOutsideTheThreeAreRefusedByEveryRecordFunction) {
  // Counted before the collection is made, so that the count at the end also proves the collection
  // was released.
  const int64_t live = LiveObjectCount();
  ImpHandle collection = MakeCollection(2);
  ASSERT_NE(collection, nullptr);
  const char data[] = "data";
  for (RecordKind kind : {RecordKind{3}, RecordKind{5}, RecordKind{9},
                          RecordKind{255}}) {
    // Converted to int so that the trace shows a number even if RecordKind is a character type.
    SCOPED_TRACE(int{kind});
    void* buffer = nullptr;
    uint32_t size = 0;
    ImpHandle loaded = nullptr;
    // A copy of the handle goes to the delete. If the call cleared it, kept would differ from
    // collection, which is still needed for the next kind and for the cleanup.
    ImpHandle kept = collection;
    // The lambdas capture by reference, so the calls write to the very locals that are checked
    // after the loop.
    struct Call {
      const char* function;
      std::function<SeftaStatus()> call;
    } calls[] = {
        {"SeftaSaveById",
         [&] { return SeftaSaveById(db_, data, 4, kind, 777); }},
        {"SeftaLoadById",
         [&] { return SeftaLoadById(db_, &buffer, &size, kind, 1); }},
        {"SeftaDeleteById",
         [&] { return SeftaDeleteById(db_, nullptr, 0, kind, 1, 0); }},
        {"SeftaSaveImpById",
         [&] { return SeftaSaveImpById(db_, collection, kind, 1); }},
        {"SeftaLoadImpById",
         [&] { return SeftaLoadImpById(db_, &loaded, kind, 777); }},
        {"SeftaDeleteImpById",
         [&] { return SeftaDeleteImpById(db_, &kept, 1, kind, 0); }},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.function);
      // A new capture for each call makes the exact comparison below possible: one message, naming
      // the function and the kind, and nothing else.
      MessageCapture capture;
      EXPECT_EQ(c.call(), SEFTA_INVALID_PARAMETER);
      EXPECT_EQ(capture.texts(),
                std::vector<std::string>{std::string(c.function) +
                                         " Invalid Parameter record kind " +
                                         std::to_string(kind)});
      EXPECT_TRUE(GlobalLockIsFree());
    }
    // Both outputs started as null, so this shows that the refused loads wrote nothing to them.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(kept, collection) << "the collection is untouched";
  }
  EXPECT_EQ(CountRows("objects"), "0") << "nothing was stored";
  uint32_t count = 0;
  EXPECT_EQ(SeftaGetNumOfProp(collection, &count), SEFTA_OK);
  // The argument of MakeCollection is not the number of properties: 2 gives six here, and 3 gives
  // six in MissingRecordsGiveStatus6AndFreeTheLock.
  EXPECT_EQ(count, 6u);
  SeftaImpDeleteImpHandle(collection);
  EXPECT_EQ(LiveObjectCount(), live);
}

// The buffer of SeftaLoadById holds the n data bytes and ten zero bytes
// more (an overrun would be caught by the sanitizer build).
TEST_P(RecordsTest, LoadHandsOutTheDataFollowedByTenZeroBytes) {
  // Two bytes is the smallest size that loads, because one byte or none counts as an empty
  // collection. The size also serves as the id, so every size has its own record.
  for (uint32_t n : {2u, 3u, 1000u, 1u << 20}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    // The pattern starts 1, 8, 15 and reaches zero at index 73 (73 * 7 + 1 = 512), so the larger
    // sizes also carry zero bytes inside the data. The last byte is nonzero for all four sizes,
    // for example 8 for n = 2, which keeps the end of the data distinct from the padding.
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + 1);
    ASSERT_EQ(SeftaSaveById(db_, data.data(), n, SEFTA_KIND_USER, n), SEFTA_OK);
    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(SeftaLoadById(db_, &buffer, &size, SEFTA_KIND_USER, n), SEFTA_OK);
    // Fatal on a mismatch, because the reads below rely on n bytes being there.
    ASSERT_EQ(size, n);
    const char* bytes = static_cast<const char*>(buffer);
    EXPECT_EQ(std::string(bytes, n), data);
    // These reads go past the reported size and are valid only because of the padding. For n = 2
    // they cover the indexes from 2 up to, but not including, 2 + kLoadPadding.
    for (uint32_t i = n; i < n + kLoadPadding; ++i) {
      ASSERT_EQ(bytes[i], '\0') << "byte " << i;
    }
    // The free takes the size as the load reported it, without the padding.
    EXPECT_EQ(SeftaFree(buffer, size), SEFTA_OK);
    EXPECT_TRUE(GlobalLockIsFree());
  }
}

// A second save finds the record (detail 1), loads it through
// SeftaLoadObject under the held lock and overwrites all three items.
TEST_P(RecordsTest, SavingAnExistingRecordOverwritesIt) {
  const int64_t live = LiveObjectCount();
  // The first version is the longer one, so any of its bytes left behind the second would show in
  // the load below.
  const std::string first = "the first version, longer than the second";
  const std::string second = "second";
  ASSERT_EQ(
      SeftaSaveById(db_, first.data(), static_cast<uint32_t>(first.size()),
                    SEFTA_KIND_USER, 4711),
      SEFTA_OK);
  // Capturing starts after the first save, so the messages checked are those of the overwrite
  // alone.
  MessageCapture capture;
  ASSERT_EQ(
      SeftaSaveById(db_, second.data(), static_cast<uint32_t>(second.size()),
                    SEFTA_KIND_USER, 4711),
      SEFTA_OK);
  EXPECT_TRUE(capture.texts().empty()) << "an overwrite is no failure";
  EXPECT_TRUE(GlobalLockIsFree());
  EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, 4711), second);
  // Still three items: the overwrite replaced them and did not add a second set.
  EXPECT_EQ(StoredItems("4711_User").size(), 3u);
  EXPECT_EQ(LiveObjectCount(), live) << "no record object is left behind";
}

// Data of one byte or none is an empty collection: saved, but every load
// refuses it with status 6.
TEST_P(RecordsTest, EmptyCollectionsSaveButDoNotLoad) {
  // Three ways to an empty record: id 1 holds a collection without properties, id 2 a single byte,
  // id 3 no bytes at all.
  ImpHandle empty = SeftaImpCreateImpHandle();
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(SeftaSaveImpById(db_, empty, SEFTA_KIND_GROUP, 1), SEFTA_OK);
  SeftaImpDeleteImpHandle(empty);
  const char one = 0;
  ASSERT_EQ(SeftaSaveById(db_, &one, 1, SEFTA_KIND_GROUP, 2), SEFTA_OK);
  ASSERT_EQ(SeftaSaveById(db_, &one, 0, SEFTA_KIND_GROUP, 3), SEFTA_OK);

  for (int64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    MessageCapture capture;
    // The outputs start as junk, so the refusal cannot depend on the caller having cleared them.
    // The test asserts nothing about their values after the failure.
    void* buffer = reinterpret_cast<void*>(0x1);
    uint32_t size = 77;
    EXPECT_EQ(SeftaLoadById(db_, &buffer, &size, SEFTA_KIND_GROUP, id),
              SEFTA_REPOSITORY_FAILURE);
    // The space at the end belongs to the message text. The levels 9 and 5 are the pair that
    // FailureTexts below takes as the mark of a failure.
    EXPECT_TRUE(capture.Has(
        "SeftaLoadById OBR_GetProperty failed. Collection Empty. ", 9, 5));
    ImpHandle loaded = nullptr;
    EXPECT_EQ(SeftaLoadImpById(db_, &loaded, SEFTA_KIND_GROUP, id),
              SEFTA_REPOSITORY_FAILURE);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_TRUE(capture.Has(
        "SeftaLoadImpById OBR_GetProperty. Collection Empty.", 9, 5));
    EXPECT_TRUE(GlobalLockIsFree());
  }
}

TEST_P(RecordsTest, MissingRecordsGiveStatus6AndFreeTheLock) {
  const int64_t live = LiveObjectCount();
  ImpHandle collection = MakeCollection(3);
  ASSERT_NE(collection, nullptr);
  MessageCapture capture;
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(SeftaLoadById(db_, &buffer, &size, SEFTA_KIND_USER, 99),
            SEFTA_REPOSITORY_FAILURE);
  // The load reports its own message on top of the inner one from iSefInitAndLoadObjectHnd; the
  // number in brackets here is the inner step's status.
  EXPECT_TRUE(capture.Has("SeftaLoadById iSefInitAndLoadObjectHnd failed <6>"));
  EXPECT_TRUE(
      capture.HasPrefix("iSefInitAndLoadObjectHnd OBR_LoadObject failed <"));
  // This message has the levels 8 and 10, not those of a failure. It gives the record name that
  // was looked up, even when no such record exists.
  EXPECT_TRUE(capture.Has("SeftaLoadById Called for 99_User", 8, 10));
  ImpHandle loaded = nullptr;
  EXPECT_EQ(SeftaLoadImpById(db_, &loaded, SEFTA_KIND_USER, 99),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(SeftaDeleteById(db_, nullptr, 0, SEFTA_KIND_USER, 99, 0),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(
      capture.Has("SeftaDeleteById iSefInitAndLoadObjectHnd failed <6>", 9, 5));
  // Mind the order of arguments: SeftaDeleteImpById takes the id before the kind, while the other
  // record functions take the kind first.
  EXPECT_EQ(SeftaDeleteImpById(db_, &collection, 99, SEFTA_KIND_USER, 0),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(
      capture.Has("SeftaDeleteImpById iSefInitAndLoadObjectHnd failed", 9, 5));
  // Fatal because the handle is used right below. The delete clears it only once the record has
  // been found, and here it was not.
  ASSERT_NE(collection, nullptr) << "a record not found leaves the collection";
  uint32_t count = 0;
  EXPECT_EQ(SeftaGetNumOfProp(collection, &count), SEFTA_OK);
  EXPECT_EQ(count, 6u);
  EXPECT_TRUE(GlobalLockIsFree());
  SeftaImpDeleteImpHandle(collection);
  EXPECT_EQ(LiveObjectCount(), live);
}

TEST_P(RecordsTest, ArgumentChecks) {
  const char data[] = "x";
  void* buffer = nullptr;
  uint32_t size = 0;
  ImpHandle collection = nullptr;
  // Each call passes null for one pointer, either the database or a data, output or collection
  // argument, and must be refused with the general message of its function.
  struct Check {
    const char* message;
    std::function<SeftaStatus()> call;
  } checks[] = {
      {"SeftaSaveById Invalid Parameter",
       [&] { return SeftaSaveById(nullptr, data, 1, SEFTA_KIND_USER, 1); }},
      {"SeftaSaveById Invalid Parameter",
       [&] { return SeftaSaveById(db_, nullptr, 1, SEFTA_KIND_USER, 1); }},
      {"SeftaLoadById Invalid Parameter",
       [&] {
         return SeftaLoadById(nullptr, &buffer, &size, SEFTA_KIND_USER, 1);
       }},
      {"SeftaLoadById Invalid Parameter",
       [&] { return SeftaLoadById(db_, nullptr, &size, SEFTA_KIND_USER, 1); }},
      {"SeftaLoadById Invalid Parameter",
       [&] {
         return SeftaLoadById(db_, &buffer, nullptr, SEFTA_KIND_USER, 1);
       }},
      {"SeftaDeleteById Invalid Parameter",
       [&] {
         return SeftaDeleteById(nullptr, data, 1, SEFTA_KIND_USER, 1, 0);
       }},
      {"SeftaSaveImpById Invalid Parameter",
       [&] { return SeftaSaveImpById(db_, nullptr, SEFTA_KIND_USER, 1); }},
      {"SeftaLoadImpById Invalid Parameter",
       [&] { return SeftaLoadImpById(db_, nullptr, SEFTA_KIND_USER, 1); }},
      {"SeftaLoadImpById Invalid Parameter",
       [&] {
         return SeftaLoadImpById(nullptr, &collection, SEFTA_KIND_USER, 1);
       }},
      {"SeftaDeleteImpById Invalid Parameter",
       [&] { return SeftaDeleteImpById(db_, nullptr, 1, SEFTA_KIND_USER, 0); }},
      {"SeftaDeleteImpById Invalid Parameter",
       [&] {
         return SeftaDeleteImpById(nullptr, &collection, 1, SEFTA_KIND_USER, 0);
       }},
  };
  for (const Check& check : checks) {
    SCOPED_TRACE(check.message);
    MessageCapture capture;
    EXPECT_EQ(check.call(), SEFTA_INVALID_PARAMETER);
    EXPECT_TRUE(capture.Has(check.message, 9, 5));
    EXPECT_TRUE(GlobalLockIsFree());
  }
}

TEST_P(RecordsTest, DeleteByIdRemovesTheRecordWhateverItsFlags) {
  const char data[] = "to be deleted";
  for (uint32_t flags : {0u, 1u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(flags);
    // Saved anew in each pass, because the delete of the pass before removed it. The size counts
    // the terminating zero, so 14 bytes are stored.
    ASSERT_EQ(SeftaSaveById(db_, data, sizeof data, SEFTA_KIND_SLP_GROUP, 5),
              SEFTA_OK);
    // data and size are not looked at.
    EXPECT_EQ(SeftaDeleteById(db_, reinterpret_cast<void*>(0x1), 12345,
                              SEFTA_KIND_SLP_GROUP, 5, flags),
              SEFTA_OK);
    EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_SLP_GROUP, 5), "<status 6>");
    // The items must go along with their object; since this was the only record, no row may
    // remain.
    EXPECT_EQ(CountRows("items"), "0");
    EXPECT_TRUE(GlobalLockIsFree());
  }
}

// The caller's handle is null after SeftaDeleteImpById once the record was
// found, whether the removal then succeeded or failed.
TEST_P(RecordsTest, DeleteImpByIdDeletesTheCollectionAndClearsTheHandle) {
  const int64_t live = LiveObjectCount();
  for (bool removalFails : {false, true}) {
    SCOPED_TRACE(removalFails ? "removal fails" : "removal succeeds");
    ImpHandle collection = MakeCollection(4);
    // Saving does not take the collection over: the handle stays valid and is passed to the delete
    // below.
    ASSERT_EQ(SeftaSaveImpById(db_, collection, SEFTA_KIND_USER, 4711),
              SEFTA_OK);
    MessageCapture capture;
    // Armed after the save, so that the first removal made by the delete is the one that fails.
    if (removalFails) FailNth(Site::kObr, 1, "OBR_DeleteObjectEx");
    EXPECT_EQ(SeftaDeleteImpById(db_, &collection, 4711, SEFTA_KIND_USER, 0),
              removalFails ? SEFTA_REPOSITORY_FAILURE : SEFTA_OK);
    // Disarmed before the record is read and cleaned up, so that no injected failure can reach
    // those calls.
    sefta::base::testhooks::DisarmAll();
    EXPECT_EQ(collection, nullptr);
    EXPECT_EQ(LiveObjectCount(), live) << "the collection was deleted";
    // The record must be gone exactly when the removal succeeded. With removalFails false the left
    // side must be true, and with true the data must still load.
    EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, 4711) == "<status 6>",
              !removalFails);
    if (removalFails) {
      EXPECT_TRUE(capture.Has(
          "SeftaDeleteImpById OBR_DeleteObjectEx failed <99>", 9, 5));
      // The failed removal left the record in place, so it is deleted here by a call that needs no
      // collection.
      ASSERT_EQ(SeftaDeleteById(db_, nullptr, 0, SEFTA_KIND_USER, 4711, 0),
                SEFTA_OK);
    }
    EXPECT_TRUE(GlobalLockIsFree());
  }
}

// A collection saved, the database closed and opened again read-only: the
// loaded collection serializes to the same bytes.
TEST_P(RecordsTest, CollectionSurvivesCloseAndReopen) {
  ImpHandle original = MakeCollection(7);
  ASSERT_NE(original, nullptr);
  // The reference bytes are taken now, because the original is deleted before the database is
  // opened again.
  const std::string bytes = SerializedBytes(original);
  // A serialized form of one byte or none would count as empty and could not be loaded back.
  ASSERT_GT(bytes.size(), 1u);
  ASSERT_EQ(SeftaSaveImpById(db_, original, SEFTA_KIND_USER, 4711), SEFTA_OK);
  SeftaImpDeleteImpHandle(original);
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);

  // The second argument, 2, opens the database read-only. The name must lead to the same store
  // that Open() used in SetUp.
  DbHandle reopened = Open("store.db", 2);
  ASSERT_NE(reopened, nullptr);
  ImpHandle loaded = nullptr;
  ASSERT_EQ(SeftaLoadImpById(reopened, &loaded, SEFTA_KIND_USER, 4711),
            SEFTA_OK);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(SerializedBytes(loaded), bytes);
  SeftaImpDeleteImpHandle(loaded);
  // The collection was stored as its serialized bytes, so the raw load must return exactly those.
  EXPECT_EQ(LoadBytes(reopened, SEFTA_KIND_USER, 4711), bytes);
}

// A database opened read-only loads, and refuses saves and deletes with 6
// and the reason in the message.
TEST_P(RecordsTest, ReadOnlyDatabaseLoadsButDoesNotChange) {
  const std::string data = "stored before";
  ASSERT_EQ(SeftaSaveById(db_, data.data(), static_cast<uint32_t>(data.size()),
                          SEFTA_KIND_USER, 1),
            SEFTA_OK);
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  DbHandle readOnly = Open("store.db", 2);
  ASSERT_NE(readOnly, nullptr);

  EXPECT_EQ(LoadBytes(readOnly, SEFTA_KIND_USER, 1), data);
  MessageCapture capture;
  const std::string other = "changed";
  // Two saves are tried: this one would overwrite record 1, the next would create record 2. Both
  // must be refused.
  EXPECT_EQ(
      SeftaSaveById(readOnly, other.data(), static_cast<uint32_t>(other.size()),
                    SEFTA_KIND_USER, 1),
      SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(
      SeftaSaveById(readOnly, other.data(), static_cast<uint32_t>(other.size()),
                    SEFTA_KIND_USER, 2),
      SEFTA_REPOSITORY_FAILURE);
  bool reasonGiven = false;
  for (const std::string& text : capture.texts()) {
    // The status prefix and the reason must stand in the same message, so the texts are searched
    // one by one.
    if (text.starts_with("SeftaSaveById OBR_SaveObject failed <9>") &&
        text.find("read-only") != std::string::npos) {
      reasonGiven = true;
    }
  }
  EXPECT_TRUE(reasonGiven);
  EXPECT_EQ(SeftaDeleteById(readOnly, nullptr, 0, SEFTA_KIND_USER, 1, 0),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(
      capture.Has("SeftaDeleteById OBR_DeleteObjectEx failed <9>", 9, 5));
  // The refused calls must have left record 1 as it was and created no record 2.
  EXPECT_EQ(LoadBytes(readOnly, SEFTA_KIND_USER, 1), data);
  EXPECT_EQ(LoadBytes(readOnly, SEFTA_KIND_USER, 2), "<status 6>");
  EXPECT_TRUE(GlobalLockIsFree());
}

// One injected failure and what the record function must make of it. Site, only and nth choose the
// call that fails; status and message are what the caller then sees.
struct StepFailure {
  const char* name;  // of the test case
  Site site;
  const char* only;
  // Counts the calls of the function named in only. With OBR_SetProperty and 2, the Id is set
  // normally and setting the Type fails.
  uint32_t nth;
  // The status of the record function itself, not the code of the failed step: a step that fails
  // with 99 still gives status 6.
  SeftaStatus status;
  const char* message;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of StepFailure.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const StepFailure& failure, std::ostream* out) {
  *out << failure.name;
}

// The step failures run on every backend too: (backend, step).
class StepFailureTest
    : public StoreTest,
      public testing::WithParamInterface<std::tuple<StoreBackend, StepFailure>> {
 protected:
  // The backend half of the parameter goes to the base class. Unlike RecordsTest, this fixture
  // opens no database, so each test opens its own.
  StepFailureTest() : StoreTest(std::get<0>(GetParam())) {}
  const StepFailure& failure() const { return std::get<1>(GetParam()); }
};

// Builds names such as "SetId_" followed by the backend. GoogleTest wants them unique within a
// suite and made of letters, digits and underscores, so a new step needs a name of that form.
std::string StepFailureName(
    const testing::TestParamInfo<std::tuple<StoreBackend, StepFailure>>& info) {
  return std::string(std::get<1>(info.param).name) + "_" +
         StoreBackendName(std::get<0>(info.param));
}

// A class of its own gives the save steps a parameter list separate from the load steps.
class SaveFailureTest : public StepFailureTest {};

// Each step of SeftaSaveById over an existing record fails once: the status
// and message of that step, the stored record unchanged, no record object
// left, the lock free.
TEST_P(SaveFailureTest, LeavesTheStoredRecordAndNoHandle) {
  // The local variable hides the method of the same name, so this-> is required; without it the
  // initializer would refer to the variable itself.
  const StepFailure& failure = this->failure();
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  const std::string before = "before";
  const std::string after = "after the save";
  ASSERT_EQ(SeftaSaveById(db, before.data(), 6, SEFTA_KIND_USER, 8), SEFTA_OK);
  // Counted after the first save, so only objects left behind by the failing save can change it.
  const int64_t live = LiveObjectCount();

  MessageCapture capture;
  // Armed only now, so nth counts the calls of the second save and not those of the first.
  FailNth(failure.site, failure.nth, failure.only);
  EXPECT_EQ(SeftaSaveById(db, after.data(), static_cast<uint32_t>(after.size()),
                          SEFTA_KIND_USER, 8),
            failure.status);
  sefta::base::testhooks::DisarmAll();
  EXPECT_TRUE(capture.Has(failure.message, 9, 5)) << failure.message;
  EXPECT_TRUE(GlobalLockIsFree());
  // The save's create may begin its write transaction; a failure after it
  // ends it with the call, before the next call on the database.
  if (!OnPostgres()) {
    // The probe goes by the path of the database file, so it does not run on Postgres.
    EXPECT_TRUE(WriteLockIsFree(PathOf()));
  }
  EXPECT_EQ(LiveObjectCount(), live);
  // This holds even for SetData and Save, where the Id and Type were already set on the loaded
  // object: nothing reaches the store before the save of the object succeeds.
  EXPECT_EQ(LoadBytes(db, SEFTA_KIND_USER, 8), before);
}

// The steps stand in the order the save takes them: create, load the existing record, set Id, Type
// and Data, save. A failed handle initialization is reported under the create's message, with <1>
// in place of <99>. LoadExisting shows <6> because the injected code passes through
// SeftaLoadObject, which turns it into its own status.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, SaveFailureTest,
    testing::Combine(testing::ValuesIn(StoreBackends()), testing::Values(
        StepFailure{"InitHandle", Site::kObr, "OBR_InitObjectHandle", 1,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaSaveById OBR_CreateObject failed <1>"},
        StepFailure{"Create", Site::kObr, "OBR_CreateObject", 1,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaSaveById OBR_CreateObject failed <99>"},
        StepFailure{"LoadExisting", Site::kObr, "OBR_LoadObject", 1,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaSaveById SeftaLoadObject failed <6>"},
        StepFailure{"SetId", Site::kObr, "OBR_SetProperty", 1,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaSaveById OBR_SetProperty failed <99>"},
        StepFailure{"SetType", Site::kObr, "OBR_SetProperty", 2,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaSaveById OBR_SetProperty failed <99>"},
        StepFailure{"SetData", Site::kObr, "OBR_SetProperty", 3,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaSaveById OBR_SetProperty failed <99>"},
        StepFailure{"Save", Site::kObr, "OBR_SaveObject", 1,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaSaveById OBR_SaveObject failed <99>: OBR_SaveObject: "
                    "failure injected by a test hook"})),
    StepFailureName);

class LoadFailureTest : public StepFailureTest {};

// Each step of SeftaLoadById fails once over a record that exists, and the record must load
// normally afterwards.
TEST_P(LoadFailureTest, FreesEverythingAndReportsTheStep) {
  const StepFailure& failure = this->failure();
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  const std::string data = "some stored bytes";
  ASSERT_EQ(SeftaSaveById(db, data.data(), static_cast<uint32_t>(data.size()),
                          SEFTA_KIND_GROUP, 3),
            SEFTA_OK);
  const int64_t live = LiveObjectCount();
  MessageCapture capture;
  void* buffer = nullptr;
  uint32_t size = 0;
  FailNth(failure.site, failure.nth, failure.only);
  EXPECT_EQ(SeftaLoadById(db, &buffer, &size, SEFTA_KIND_GROUP, 3),
            failure.status);
  sefta::base::testhooks::DisarmAll();
  // For the Read step the buffer has already been allocated when the failure comes, so the load
  // must not hand it out.
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(capture.Has(failure.message, 9, 5)) << failure.message;
  EXPECT_TRUE(GlobalLockIsFree());
  EXPECT_EQ(LiveObjectCount(), live);
  EXPECT_EQ(LoadBytes(db, SEFTA_KIND_GROUP, 3), data);
}

// The load calls OBR_GetProperty twice, first for the length and then for the data, with the
// allocation in between. A failed length query gives the same message as an empty record. The
// allocation is the one step that returns SEFTA_CANNOT instead of status 6.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, LoadFailureTest,
    testing::Combine(testing::ValuesIn(StoreBackends()), testing::Values(
        StepFailure{"Load", Site::kObr, "OBR_LoadObject", 1,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaLoadById iSefInitAndLoadObjectHnd failed <6>"},
        StepFailure{"Length", Site::kObr, "OBR_GetProperty", 1,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaLoadById OBR_GetProperty failed. Collection Empty. "},
        StepFailure{"Allocation", Site::kAlloc, "MemCalloc", 1, SEFTA_CANNOT,
                    "SeftaLoadById MEMORY ALLOCATION FAIL"},
        StepFailure{"Read", Site::kObr, "OBR_GetProperty", 2,
                    SEFTA_REPOSITORY_FAILURE,
                    "SeftaLoadById OBR_GetProperty failed."})),
    StepFailureName);

// The collection-level load: each step's failure gives its status, no
// collection, and nothing left behind.
TEST_P(RecordsTest, LoadImpByIdFailuresLeaveNoCollection) {
  ImpHandle original = MakeCollection(5);
  ASSERT_EQ(SeftaSaveImpById(db_, original, SEFTA_KIND_USER, 5), SEFTA_OK);
  SeftaImpDeleteImpHandle(original);
  const char garbage[] = "\x7f not a serialized collection";
  // The raw save takes any bytes, so a record can exist whose data is no collection; only the load
  // of a collection notices.
  ASSERT_EQ(SeftaSaveById(db_, garbage, sizeof garbage, SEFTA_KIND_USER, 6),
            SEFTA_OK);
  const int64_t live = LiveObjectCount();
  // A failed allocation gives status 6 here, because it happens inside the deserialization,
  // whereas SeftaLoadById answers its own failed allocation with SEFTA_CANNOT.
  struct Case {
    const char* what;
    Site site;
    const char* only;
    uint32_t nth;
    int64_t id;
    SeftaStatus status;
    const char* message;
  } cases[] = {
      // The collection is read from the record's Data where the record
      // holds it; the first allocation that can fail is the new
      // collection's own.
      {"allocation", Site::kAlloc, "MemCalloc", 1, 5, SEFTA_REPOSITORY_FAILURE,
       "SeftaLoadImpById SeftaDeserialize failed"},
      {"read", Site::kObr, "OBR_GetProperty", 2, 5, SEFTA_REPOSITORY_FAILURE,
       "SeftaLoadImpById OBR_GetProperty failed <99>"},
      {"unreadable data", Site::kObr, nullptr, 0, 6, SEFTA_REPOSITORY_FAILURE,
       "SeftaLoadImpById SeftaDeserialize failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageCapture capture;
    ImpHandle loaded = nullptr;
    // The last case passes a null name and the count 0: there the garbage stored under id 6 causes
    // the failure, not an injected one.
    FailNth(c.site, c.nth, c.only);
    EXPECT_EQ(SeftaLoadImpById(db_, &loaded, SEFTA_KIND_USER, c.id), c.status);
    sefta::base::testhooks::DisarmAll();
    EXPECT_EQ(loaded, nullptr);
    EXPECT_TRUE(capture.Has(c.message, 9, 5)) << c.message;
    EXPECT_EQ(LiveObjectCount(), live);
    EXPECT_TRUE(GlobalLockIsFree());
  }
}

TEST_P(RecordsTest, SaveImpByIdSerializeFailureGives6) {
  ImpHandle collection = MakeCollection(2);
  MessageCapture capture;
  // The collection is serialized before anything is stored, so a failure here must leave no record
  // under id 2.
  FailNth(Site::kObr, 1, "OBR_SerializeObject");
  EXPECT_EQ(SeftaSaveImpById(db_, collection, SEFTA_KIND_USER, 2),
            SEFTA_REPOSITORY_FAILURE);
  sefta::base::testhooks::DisarmAll();
  EXPECT_TRUE(capture.HasPrefix("SeftaSaveImpById SeftaSerialize failed <"));
  EXPECT_EQ(LoadBytes(db_, SEFTA_KIND_USER, 2), "<status 6>")
      << "nothing was stored";
  SeftaImpDeleteImpHandle(collection);
}

// The failure messages of one call, in order.
std::vector<std::string> FailureTexts(const MessageCapture& capture) {
  std::vector<std::string> texts;
  for (const CapturedMessage& message : capture.messages()) {
    // Drops messages of other levels, such as the "Called for" message with 8 and 10, so that
    // tests can compare the failures alone.
    if (message.levelA == 9 && message.levelB == 5) texts.push_back(message.text);
  }
  return texts;
}

// A record function that hands a step to the object load, the serializer
// or the reader gets that step's own messages first, as its export logs
// them, and then its own.
TEST_P(RecordsTest, InnerStepsLogTheirOwnMessagesBeforeTheRecordFunctions) {
  ImpHandle collection = MakeCollection(2);
  ASSERT_NE(collection, nullptr);
  // The first case needs this record: only a save that finds an existing one goes through the
  // object load.
  ASSERT_EQ(SeftaSaveById(db_, "first", 5, SEFTA_KIND_USER, 1), SEFTA_OK);
  const char garbage[] = "\x7f not a serialized collection";
  ASSERT_EQ(SeftaSaveById(db_, garbage, sizeof garbage, SEFTA_KIND_USER, 6),
            SEFTA_OK);
  ImpHandle loaded = nullptr;
  struct Case {
    const char* what;
    const char* failing;  // the repository call made to fail once, or null
    std::function<SeftaStatus()> call;
    // The complete list of failure messages, innermost step first. An additional message or a
    // different order fails the comparison.
    std::vector<std::string> messages;
  } cases[] = {
      {"the load of an existing record in a save", "OBR_LoadObject",
       [&] { return SeftaSaveById(db_, "second", 6, SEFTA_KIND_USER, 1); },
       {"iSefInitAndLoadObjectHnd OBR_LoadObject failed <99>",
        "iSefInitAndLoadObjectHnd OBR Error OBR_LoadObject: failure injected "
        "by a test hook",
        "SeftaLoadObject iSefInitAndLoadObjectHnd failed <6>",
        "SeftaSaveById SeftaLoadObject failed <6>"}},
      {"the serialization of a collection to save", "OBR_SerializeObject",
       [&] { return SeftaSaveImpById(db_, collection, SEFTA_KIND_USER, 2); },
       {"Failed Object Serialization 0", "iSeftaSerialize failed serialization",
        "SeftaSaveImpById SeftaSerialize failed <5>"}},
      {"the reading of a loaded record", nullptr,
       [&] { return SeftaLoadImpById(db_, &loaded, SEFTA_KIND_USER, 6); },
       {"iSeftaDeSerialize failed serialization",
        "SeftaDesrializeEx Failed Serialization 5",
        "SeftaLoadImpById SeftaDeserialize failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageCapture capture;
    // The last case injects nothing; the garbage saved under id 6 makes the reader fail by itself.
    if (c.failing != nullptr) FailNth(Site::kObr, 1, c.failing);
    // The status is 6 in all three cases, even where the inner step reports another one, such as
    // the serializer's <5>.
    EXPECT_EQ(c.call(), SEFTA_REPOSITORY_FAILURE);
    sefta::base::testhooks::DisarmAll();
    EXPECT_EQ(FailureTexts(capture), c.messages);
    EXPECT_TRUE(GlobalLockIsFree());
  }
  EXPECT_EQ(loaded, nullptr);
  SeftaImpDeleteImpHandle(collection);
}

}  // namespace
