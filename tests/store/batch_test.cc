// Batches of saves and deletes (SeftaBeginBatch, SeftaCommitBatch,
// SeftaAbortBatch) on each backend: what the store holds before and after
// the commit, seen by the batch's thread and by another handle; abort and
// close; a failed write that makes the batch store nothing; the statuses;
// and the batch's thread against the others.
#include "store/batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_hooks.h"
#include "sefta/debug.h"
#include "sefta/sefta.h"
#include "store/store_fixture.h"
#include "support/lock_probe.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::Site;

SeftaStatus Save(DbHandle db, int64_t id, const std::string& bytes) {
  return SeftaSaveById(db, bytes.data(), static_cast<uint32_t>(bytes.size()),
                       SEFTA_KIND_USER, id);
}

SeftaStatus Delete(DbHandle db, int64_t id) {
  return SeftaDeleteById(db, nullptr, 0, SEFTA_KIND_USER, id, 0);
}

// The record's bytes as `db` loads them; nothing when it is not there.
std::optional<std::string> Stored(DbHandle db, int64_t id) {
  void* data = nullptr;
  uint32_t size = 0;
  SeftaStatus status = SeftaTryLoadById(db, &data, &size, SEFTA_KIND_USER, id);
  if (status == SEFTA_NOT_FOUND) return std::nullopt;
  EXPECT_EQ(status, SEFTA_OK) << "record " << id;
  std::string bytes(static_cast<const char*>(data), size);
  SeftaFree(data, size);
  return bytes;
}

// The records of `db` as SeftaForEachRecord lists them: "kind/id" each.
std::vector<std::string> Listed(DbHandle db) {
  std::vector<std::string> out;
  EXPECT_EQ(SeftaForEachRecord(
                db,
                [](void* context, RecordKind kind, int64_t id, uint32_t) {
                  static_cast<std::vector<std::string>*>(context)->push_back(
                      std::to_string(kind) + "/" + std::to_string(id));
                  return 0;
                },
                &out),
            SEFTA_OK);
  return out;
}

using Records = std::map<int64_t, std::optional<std::string>>;

// Expects `db` to hold exactly `expected` of the listed ids.
void ExpectRecords(DbHandle db, const Records& expected, const char* who) {
  for (const auto& [id, bytes] : expected) {
    EXPECT_EQ(Stored(db, id), bytes) << who << ", record " << id;
  }
}

class BatchTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    db_ = Open();
    other_ = Open();
    ASSERT_NE(db_, nullptr);
    ASSERT_NE(other_, nullptr);
  }

  DbHandle db_ = nullptr;
  DbHandle other_ = nullptr;  // a second handle on the same store
};

INSTANTIATE_STORE_BACKENDS(BatchTest);

// The batch's saves and deletes reach the store at the commit, all at once:
// before it the batch's thread reads them through its handle (loads and
// the listing) while another handle sees the store as it was.
TEST_P(BatchTest, CommitStoresEveryWriteAtOnceAndOnlyThen) {
  ASSERT_EQ(Save(db_, 1, "one"), SEFTA_OK);
  ASSERT_EQ(Save(db_, 2, "two"), SEFTA_OK);
  ASSERT_EQ(Save(db_, 7, "seven"), SEFTA_OK);
  const Records before = {{1, "one"}, {2, "two"}, {3, std::nullopt},
                          {4, std::nullopt}, {5, std::nullopt}, {7, "seven"}};

  ASSERT_EQ(SeftaBeginBatch(db_), SEFTA_OK);
  EXPECT_EQ(Save(db_, 1, "one, new"), SEFTA_OK);
  EXPECT_EQ(Delete(db_, 2), SEFTA_OK);
  EXPECT_EQ(Save(db_, 3, "three"), SEFTA_OK);
  EXPECT_EQ(Save(db_, 4, "four"), SEFTA_OK);
  EXPECT_EQ(Delete(db_, 4), SEFTA_OK);
  EXPECT_EQ(Save(db_, 5, "five, first"), SEFTA_OK);
  EXPECT_EQ(Save(db_, 5, "five"), SEFTA_OK);
  EXPECT_EQ(Delete(db_, 7), SEFTA_OK);
  EXPECT_EQ(Save(db_, 7, "seven, again"), SEFTA_OK);
  ImpHandle collection = MakeCollection(6);
  EXPECT_EQ(SeftaSaveImpById(db_, collection, SEFTA_KIND_USER, 6), SEFTA_OK);
  const std::string sixBytes = SerializedBytes(collection);
  SeftaImpDeleteImpHandle(collection);
  const Records after = {{1, "one, new"}, {2, std::nullopt}, {3, "three"},
                         {4, std::nullopt}, {5, "five"},      {6, sixBytes},
                         {7, "seven, again"}};

  ExpectRecords(db_, after, "the batch's handle");
  EXPECT_EQ(Listed(db_),
            (std::vector<std::string>{"1/1", "1/3", "1/5", "1/6", "1/7"}));
  ExpectRecords(other_, before, "another handle before the commit");
  EXPECT_EQ(Listed(other_), (std::vector<std::string>{"1/1", "1/2", "1/7"}));
  EXPECT_EQ(Delete(db_, 4), SEFTA_REPOSITORY_FAILURE)
      << "the batch removed it already";
  ASSERT_EQ(SeftaAbortBatch(db_), SEFTA_OK);

  // The same again, committed.
  ASSERT_EQ(SeftaBeginBatch(db_), SEFTA_OK);
  EXPECT_EQ(Save(db_, 1, "one, new"), SEFTA_OK);
  EXPECT_EQ(Delete(db_, 2), SEFTA_OK);
  EXPECT_EQ(Save(db_, 3, "three"), SEFTA_OK);
  EXPECT_EQ(Save(db_, 5, "five"), SEFTA_OK);
  EXPECT_EQ(Save(db_, 6, sixBytes), SEFTA_OK);
  EXPECT_EQ(Delete(db_, 7), SEFTA_OK);
  EXPECT_EQ(Save(db_, 7, "seven, again"), SEFTA_OK);
  ExpectRecords(other_, before, "another handle before the commit");
  ASSERT_EQ(SeftaCommitBatch(db_), SEFTA_OK);
  EXPECT_TRUE(GlobalLockIsFree());

  ExpectRecords(db_, after, "the batch's handle after the commit");
  ExpectRecords(other_, after, "another handle after the commit");
  EXPECT_EQ(StoreCheck(), "ok");
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  DbHandle reopened = Open();
  ExpectRecords(reopened, after, "a new open");
}

// An aborted batch and one whose database closes store nothing; the handle
// works as before afterwards.
TEST_P(BatchTest, AbortAndCloseStoreNothing) {
  ASSERT_EQ(Save(db_, 1, "kept"), SEFTA_OK);
  ASSERT_EQ(SeftaBeginBatch(db_), SEFTA_OK);
  EXPECT_EQ(Save(db_, 1, "dropped"), SEFTA_OK);
  EXPECT_EQ(Save(db_, 2, "dropped"), SEFTA_OK);
  ASSERT_EQ(SeftaAbortBatch(db_), SEFTA_OK);
  ExpectRecords(db_, {{1, "kept"}, {2, std::nullopt}}, "after the abort");
  EXPECT_EQ(Save(db_, 3, "at once"), SEFTA_OK);
  ExpectRecords(other_, {{3, "at once"}}, "a save after the abort");

  ASSERT_EQ(SeftaBeginBatch(db_), SEFTA_OK);
  EXPECT_EQ(Save(db_, 1, "dropped"), SEFTA_OK);
  EXPECT_EQ(Delete(db_, 3), SEFTA_OK);
  ASSERT_EQ(SeftaCloseDb(db_, 0), SEFTA_OK);
  DbHandle reopened = Open();
  ExpectRecords(reopened, {{1, "kept"}, {2, std::nullopt}, {3, "at once"}},
                "after a close with the batch open");
  EXPECT_EQ(SeftaCommitBatch(reopened), SEFTA_CANNOT)
      << "the batch ended with its database";
}

// Any save or delete of the batch that does not answer 0 makes the batch
// fail: its later writes answer 6, its commit answers 6 and stores nothing,
// and the next batch works.
TEST_P(BatchTest, AFailedWriteMakesTheBatchStoreNothing) {
  struct Case {
    const char* name;
    std::function<SeftaStatus(DbHandle)> fail;
    SeftaStatus status;
  } cases[] = {
      {"a save without data",
       [](DbHandle db) {
         return SeftaSaveById(db, nullptr, 1, SEFTA_KIND_USER, 9);
       },
       SEFTA_INVALID_PARAMETER},
      {"a delete of a record that is not there",
       [](DbHandle db) { return Delete(db, 404); }, SEFTA_REPOSITORY_FAILURE},
      {"a save whose item cannot be set",
       [](DbHandle db) {
         FailNth(Site::kObr, 1, "OBR_SetProperty");
         return Save(db, 9, "never");
       },
       SEFTA_REPOSITORY_FAILURE},
      {"a save of a collection that does not serialize",
       [](DbHandle db) {
         ImpHandle collection = MakeCollection(9);
         FailNth(Site::kObr, 1, "OBR_SerializeObject");
         SeftaStatus status =
             SeftaSaveImpById(db, collection, SEFTA_KIND_USER, 9);
         SeftaImpDeleteImpHandle(collection);
         return status;
       },
       SEFTA_REPOSITORY_FAILURE},
  };
  ASSERT_EQ(Save(db_, 1, "old"), SEFTA_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SeftaBeginBatch(db_), SEFTA_OK);
    EXPECT_EQ(Save(db_, 1, "new"), SEFTA_OK);
    EXPECT_EQ(c.fail(db_), c.status);
    sefta::base::testhooks::DisarmAll();
    MessageCapture capture;
    EXPECT_EQ(Save(db_, 2, "later"), SEFTA_REPOSITORY_FAILURE);
    EXPECT_EQ(Stored(db_, 1), "old") << "the failed batch holds nothing";
    EXPECT_EQ(SeftaCommitBatch(db_), SEFTA_REPOSITORY_FAILURE);
    EXPECT_TRUE(capture.HasPrefix("SeftaCommitBatch OBR_CommitBatch failed"));
    ExpectRecords(other_, {{1, "old"}, {2, std::nullopt}}, "after the commit");
    EXPECT_EQ(SeftaCommitBatch(db_), SEFTA_CANNOT) << "the batch is over";
  }
  ASSERT_EQ(SeftaBeginBatch(db_), SEFTA_OK);
  EXPECT_EQ(Save(db_, 1, "new"), SEFTA_OK);
  EXPECT_EQ(SeftaCommitBatch(db_), SEFTA_OK);
  ExpectRecords(other_, {{1, "new"}}, "the next batch");
  EXPECT_TRUE(GlobalLockIsFree());
}

// On a database opened read-only the batch's saves fail, and so does its
// commit.
TEST_P(BatchTest, OnAReadOnlyDatabaseTheSavesAndTheCommitFail) {
  ASSERT_EQ(Save(db_, 1, "old"), SEFTA_OK);
  DbHandle readOnly = Open("store.db", SEFTA_OPEN_READONLY);
  ASSERT_EQ(SeftaBeginBatch(readOnly), SEFTA_OK);
  EXPECT_EQ(Save(readOnly, 1, "new"), SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(SeftaCommitBatch(readOnly), SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(Stored(other_, 1), "old");
}

TEST_P(BatchTest, StatusesOfBeginCommitAndAbort) {
  MessageCapture capture;
  EXPECT_EQ(SeftaBeginBatch(nullptr), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaCommitBatch(nullptr), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaAbortBatch(nullptr), SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Has("SeftaBeginBatch Invalid Parameter",
                          SEFTA_FAILURE_LEVEL_A, SEFTA_FAILURE_LEVEL_B));

  EXPECT_EQ(SeftaCommitBatch(db_), SEFTA_CANNOT) << "no batch";
  EXPECT_EQ(SeftaAbortBatch(db_), SEFTA_CANNOT) << "no batch";
  EXPECT_TRUE(capture.Has("SeftaCommitBatch Not completed: no batch of this "
                          "thread is open on the repository"));

  ASSERT_EQ(SeftaBeginBatch(db_), SEFTA_OK);
  EXPECT_EQ(Save(db_, 1, "in the batch"), SEFTA_OK);
  EXPECT_EQ(SeftaBeginBatch(db_), SEFTA_CANNOT) << "batches do not nest";
  EXPECT_TRUE(capture.Has(
      "SeftaBeginBatch Not completed: this thread has a batch open on the "
      "repository already; batches do not nest"));
  EXPECT_EQ(SeftaBeginBatch(other_), SEFTA_OK)
      << "another handle has batches of its own";
  EXPECT_EQ(SeftaAbortBatch(other_), SEFTA_OK);
  EXPECT_EQ(SeftaCommitBatch(db_), SEFTA_OK) << "the refused begin left it";
  EXPECT_EQ(Stored(other_, 1), "in the batch");

  // Closing one database closes them all (docs/store.md).
  ASSERT_EQ(SeftaCloseDb(other_, 0), SEFTA_OK);
  capture.Clear();
  EXPECT_EQ(SeftaBeginBatch(db_), SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(SeftaCommitBatch(db_), SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(SeftaAbortBatch(db_), SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(capture.Has("SeftaAbortBatch Invalid Database Handle"));
  EXPECT_TRUE(GlobalLockIsFree());
}

// A batch belongs to the thread that began it: another thread's writes on
// the same handle are stored at once and do not join it, that thread reads
// the store without the batch, cannot end the batch or begin another, and
// its failures leave the batch alone.
TEST_P(BatchTest, BelongsToTheThreadThatBeganIt) {
  ASSERT_EQ(SeftaBeginBatch(db_), SEFTA_OK);
  ASSERT_EQ(Save(db_, 1, "batch"), SEFTA_OK);
  struct Seen {
    SeftaStatus save, failedSave, load, commit, abort, begin;
    std::optional<std::string> one;
  } seen{};
  std::thread other([&] {
    seen.save = Save(db_, 2, "other thread");
    seen.failedSave = SeftaSaveById(db_, nullptr, 1, SEFTA_KIND_USER, 3);
    seen.one = Stored(db_, 1);
    seen.commit = SeftaCommitBatch(db_);
    seen.abort = SeftaAbortBatch(db_);
    seen.begin = SeftaBeginBatch(db_);
  });
  other.join();
  EXPECT_EQ(seen.save, SEFTA_OK);
  EXPECT_EQ(seen.failedSave, SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(seen.one, std::nullopt) << "the batch's save is not stored yet";
  EXPECT_EQ(seen.commit, SEFTA_CANNOT);
  EXPECT_EQ(seen.abort, SEFTA_CANNOT);
  EXPECT_EQ(seen.begin, SEFTA_CANNOT);
  EXPECT_EQ(Stored(other_, 2), "other thread") << "stored without the batch";

  ASSERT_EQ(SeftaCommitBatch(db_), SEFTA_OK);
  ExpectRecords(other_, {{1, "batch"}, {2, "other thread"}}, "after");
}

}  // namespace
