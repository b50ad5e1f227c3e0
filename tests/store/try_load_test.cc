// The loads that tell a missing record from a failure (SeftaTryLoadById,
// SeftaTryLoadImpById) on each backend: 8 without a failure message for a
// record that is not there, the record's bytes or collection otherwise,
// empty records included, and 6 for every failure, a damaged store too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/test_hooks.h"
#include "sefta/debug.h"
#include "sefta/sefta.h"
#include "store/file_query.h"
#include "store/store_fixture.h"
#include "store/versioned_payload.h"
#include "support/lock_probe.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::Site;

constexpr RecordKind kUser = SEFTA_KIND_USER;

bool AnyFailureMessage(const MessageCapture& capture) {
  for (const CapturedMessage& message : capture.messages()) {
    if (SEFTA_IS_FAILURE(message.levelA, message.levelB)) return true;
  }
  return false;
}

// What the two loads give for one record: their statuses, the bytes and
// the collection's serialization ("<null>" for a null output).
struct Loaded {
  SeftaStatus bytesStatus;
  std::string bytes;
  SeftaStatus collectionStatus;
  std::string collection;
};

Loaded TryLoadBoth(DbHandle db, RecordKind kind, int64_t id) {
  Loaded out{};
  void* data = reinterpret_cast<void*>(1);  // set on every status
  uint32_t size = 77;
  out.bytesStatus = SeftaTryLoadById(db, &data, &size, kind, id);
  if (data == nullptr) {
    out.bytes = "<null>";
    EXPECT_EQ(size, 0u);
  } else {
    out.bytes.assign(static_cast<const char*>(data), size);
    // Ten zero bytes follow the data, as after SeftaLoadById.
    EXPECT_EQ(std::memcmp(static_cast<const char*>(data) + size,
                          std::string(10, '\0').data(), 10),
              0);
    SeftaFree(data, size);
  }
  ImpHandle handle = reinterpret_cast<ImpHandle>(1);
  out.collectionStatus = SeftaTryLoadImpById(db, &handle, kind, id);
  if (handle == nullptr) {
    out.collection = "<null>";
  } else {
    out.collection = SerializedBytes(handle);
    SeftaImpDeleteImpHandle(handle);
  }
  return out;
}

class TryLoadTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    db_ = Open();
    ASSERT_NE(db_, nullptr);
  }

  SeftaStatus Save(int64_t id, const std::string& bytes) {
    return SeftaSaveById(db_, bytes.data(),
                         static_cast<uint32_t>(bytes.size()), kUser, id);
  }

  DbHandle db_ = nullptr;
};

INSTANTIATE_STORE_BACKENDS(TryLoadTest);

// Every kind of record, and none: what each load hands out, and that a
// missing record is answered without a failure message.
TEST_P(TryLoadTest, MissingRecordsAre8AndEveryStoredRecordLoads) {
  ImpHandle collection = MakeCollection(3);
  ASSERT_EQ(SeftaSaveImpById(db_, collection, kUser, 1), SEFTA_OK);
  const std::string serialized = SerializedBytes(collection);
  SeftaImpDeleteImpHandle(collection);
  ImpHandle empty = SeftaImpCreateImpHandle();
  ASSERT_EQ(SeftaSaveImpById(db_, empty, kUser, 2), SEFTA_OK);
  const std::string emptyCollection = SerializedBytes(empty);
  SeftaImpDeleteImpHandle(empty);
  ASSERT_EQ(emptyCollection, std::string(1, '\0'));
  ASSERT_EQ(Save(3, ""), SEFTA_OK);
  const std::string notACollection("\x07 not a collection", 18);
  ASSERT_EQ(Save(4, notACollection), SEFTA_OK);
  ASSERT_EQ(Save(5, "deleted"), SEFTA_OK);
  ASSERT_EQ(SeftaDeleteById(db_, nullptr, 0, kUser, 5, 0), SEFTA_OK);

  struct Case {
    const char* what;
    RecordKind kind;
    int64_t id;
    Loaded expected;
    bool failureReported;
  } cases[] = {
      {"a collection", kUser, 1, {0, serialized, 0, serialized}, false},
      {"an empty collection", kUser, 2,
       {0, emptyCollection, 0, emptyCollection}, false},
      {"no bytes at all", kUser, 3, {0, "", 0, emptyCollection}, false},
      {"bytes that are no collection", kUser, 4,
       {0, notACollection, SEFTA_REPOSITORY_FAILURE, "<null>"}, true},
      {"a deleted record", kUser, 5,
       {SEFTA_NOT_FOUND, "<null>", SEFTA_NOT_FOUND, "<null>"}, false},
      {"an id never saved", kUser, 6,
       {SEFTA_NOT_FOUND, "<null>", SEFTA_NOT_FOUND, "<null>"}, false},
      {"the id saved, of another kind", SEFTA_KIND_GROUP, 1,
       {SEFTA_NOT_FOUND, "<null>", SEFTA_NOT_FOUND, "<null>"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageCapture capture;
    const Loaded loaded = TryLoadBoth(db_, c.kind, c.id);
    EXPECT_EQ(loaded.bytesStatus, c.expected.bytesStatus);
    EXPECT_EQ(loaded.bytes, c.expected.bytes);
    EXPECT_EQ(loaded.collectionStatus, c.expected.collectionStatus);
    EXPECT_EQ(HexOf(loaded.collection), HexOf(c.expected.collection));
    EXPECT_EQ(AnyFailureMessage(capture), c.failureReported);
  }
  EXPECT_TRUE(GlobalLockIsFree());
  EXPECT_EQ(TryLoadBoth(db_, kUser, 4).bytes, notACollection)
      << "a record that does not read is left as it is";
}

// A load that fails answers 6, never 8, whether the record exists or not,
// and reports why.
TEST_P(TryLoadTest, FailuresAre6AndReported) {
  ASSERT_EQ(Save(1, "stored"), SEFTA_OK);
  struct Case {
    const char* site;
    int64_t id;
  } cases[] = {
      {"OBR_LoadObject", 1}, {"OBR_LoadObject", 2},
      {"OBR_GetProperty", 1}, {"OBR_InitObjectHandle", 2},
  };
  for (const Case& c : cases) {
    for (bool collection : {false, true}) {
      SCOPED_TRACE(std::string(c.site) + ", record " + std::to_string(c.id) +
                   (collection ? ", collection" : ", bytes"));
      MessageCapture capture;
      ImpHandle handle = reinterpret_cast<ImpHandle>(1);
      void* data = reinterpret_cast<void*>(1);
      uint32_t size = 1;
      FailNth(Site::kObr, 1, c.site);
      const SeftaStatus status =
          collection ? SeftaTryLoadImpById(db_, &handle, kUser, c.id)
                     : SeftaTryLoadById(db_, &data, &size, kUser, c.id);
      sefta::base::testhooks::DisarmAll();
      EXPECT_EQ(status, SEFTA_REPOSITORY_FAILURE);
      EXPECT_EQ(collection ? static_cast<void*>(handle) : data, nullptr);
      EXPECT_TRUE(AnyFailureMessage(capture));
    }
  }

  MessageCapture capture;
  void* data = nullptr;
  uint32_t size = 0;
  ImpHandle handle = nullptr;
  EXPECT_EQ(SeftaTryLoadById(nullptr, &data, &size, kUser, 1),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaTryLoadById(db_, nullptr, &size, kUser, 1),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaTryLoadById(db_, &data, nullptr, kUser, 1),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaTryLoadImpById(nullptr, &handle, kUser, 1),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaTryLoadImpById(db_, nullptr, kUser, 1),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Has("SeftaTryLoadById Invalid Parameter"));
  EXPECT_TRUE(capture.Has("SeftaTryLoadImpById Invalid Parameter"));

  DbHandle closed = Open("closed.db");
  ASSERT_EQ(SeftaCloseDb(closed, 0), SEFTA_OK);  // closes db_ as well
  const Loaded loaded = TryLoadBoth(closed, kUser, 1);
  EXPECT_EQ(loaded.bytesStatus, SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(loaded.collectionStatus, SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(capture.Has("SeftaTryLoadById Invalid Database Handle"));
  EXPECT_TRUE(GlobalLockIsFree());
}

// A store that cannot answer (a damaged file; a server whose table is
// gone) gives 6, not 8: a host that starts a new collection on 8 never
// saves over a record it could not read.
TEST_P(TryLoadTest, ADamagedStoreIs6) {
  ASSERT_EQ(Save(1, MakePayload(1, 1, 1, 20000)), SEFTA_OK);
  if (OnPostgres()) {
#if SEFTA_HAVE_LIBPQ
    // While the handle is open: an open would refuse the store.
    ASSERT_TRUE(PgQueryRows(PathOf(), "DROP TABLE sefta_items").empty());
#endif
  } else {
    // The pages after the schema's own hold the rows: overwritten.
    ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
    const std::string path = PathOf();
    const int pageSize = std::stoi(QueryOne(path, "PRAGMA page_size"));
    const auto size = std::filesystem::file_size(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(2 * pageSize);
    file << std::string(size - 2 * pageSize, '\xA5');
    file.close();
    db_ = Open();
    ASSERT_NE(db_, nullptr);
  }
  MessageCapture capture;
  const Loaded loaded = TryLoadBoth(db_, kUser, 1);
  EXPECT_EQ(loaded.bytesStatus, SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(loaded.collectionStatus, SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(AnyFailureMessage(capture));
}

}  // namespace
