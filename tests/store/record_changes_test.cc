// The change versions of records and the waits for their changes
// (SeftaGetRecordVersion, SeftaGetDbVersion, SeftaWaitForRecordChange,
// SeftaWaitForDbChange), on both backends, within one process: what gives
// a record a new version and what does not, what a wait reports, and that
// a close ends a wait at once. The same across processes is in
// record_changes_posix_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sefta/sefta.h"
#include "store/store_fixture.h"
#include "support/message_capture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A generous bound on what should take milliseconds, so that a wait that
// hangs fails the test instead of holding it.
constexpr milliseconds kPromptly{5000};

// Reads a version with a non-fatal check. The -1 start value keeps a failed read from passing for
// 0, the version of a record that was never saved.
int64_t RecordVersion(DbHandle db, RecordKind kind, int64_t id) {
  int64_t version = -1;
  EXPECT_EQ(SeftaGetRecordVersion(db, kind, id, &version), SEFTA_OK);
  return version;
}

// The version of the whole store, read in the same way: -1 after a failed call that wrote nothing,
// 0 while nothing has changed yet.
int64_t DbVersion(DbHandle db) {
  int64_t version = -1;
  EXPECT_EQ(SeftaGetDbVersion(db, &version), SEFTA_OK);
  return version;
}

// Hands the status back instead of checking it, so that the caller picks a fatal or a non-fatal
// check. The size leaves out the terminating zero.
SeftaStatus SaveText(DbHandle db, RecordKind kind, int64_t id,
                     const std::string& text) {
  return SeftaSaveById(db, text.data(), static_cast<uint32_t>(text.size()),
                       kind, id);
}

// `context` must point to a vector of SeftaChange. The change is copied into it, and returning 0
// lets the listing go on to the next one.
int CollectChange(void* context, const SeftaChange* change) {
  static_cast<std::vector<SeftaChange>*>(context)->push_back(*change);
  return 0;
}

// Text for a failure message: the deletion of user 7 at version 5 reads "1:7@5 deleted; ".
std::string Show(const std::vector<SeftaChange>& changes) {
  std::string out;
  for (const SeftaChange& change : changes) {
    out += std::to_string(change.kind) + ":" + std::to_string(change.id) +
           "@" + std::to_string(change.version) +
           (change.deleted != 0 ? " deleted" : "") + "; ";
  }
  return out;
}

class RecordChangesTest : public BackendTest {};

INSTANTIATE_STORE_BACKENDS(RecordChangesTest);

// What each step does to the versions of user 1 and group 1 (both start
// unchanged, at 0): "new" a version above every earlier one, "same" the
// version it had.
TEST_P(RecordChangesTest, EveryChangeAndOnlyAChangeGivesANewVersion) {
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  // The loop below starts its own bookkeeping at 0, so the store has to start there too.
  EXPECT_EQ(RecordVersion(db, SEFTA_KIND_USER, 1), 0) << "never saved";
  EXPECT_EQ(DbVersion(db), 0);

  enum Effect { kSame, kNew };
  struct Step {
    const char* what;
    std::function<void()> run;
    Effect user;
    Effect group;
    bool userDeleted;
  };
  // Saves both records in one batch and then commits or aborts it. A failed ASSERT in here returns
  // from the lambda only; the version checks after the step still run.
  auto batch = [&](bool commit) {
    ASSERT_EQ(SeftaBeginBatch(db), SEFTA_OK);
    ASSERT_EQ(SaveText(db, SEFTA_KIND_USER, 1, "batched"), SEFTA_OK);
    ASSERT_EQ(SaveText(db, SEFTA_KIND_GROUP, 1, "batched"), SEFTA_OK);
    ASSERT_EQ(commit ? SeftaCommitBatch(db) : SeftaAbortBatch(db), SEFTA_OK);
  };
  // The order matters, as each step starts from what the one before it left: "b" must be stored
  // before it is saved again, and the record must be gone before the second delete. The plain
  // numbers are kinds, 1 for user and 0 for group.
  const Step steps[] = {
      {"save", [&] { ASSERT_EQ(SaveText(db, 1, 1, "a"), SEFTA_OK); }, kNew,
       kSame, false},
      {"save of other bytes",
       [&] { ASSERT_EQ(SaveText(db, 1, 1, "b"), SEFTA_OK); }, kNew, kSame,
       false},
      {"save of the same bytes",
       [&] { ASSERT_EQ(SaveText(db, 1, 1, "b"), SEFTA_OK); }, kSame, kSame,
       false},
      {"delete",
       [&] { ASSERT_EQ(SeftaDeleteById(db, nullptr, 0, 1, 1, 0), SEFTA_OK); },
       kNew, kSame, true},
      {"delete of a missing record",
       [&] {
         MessageCapture messages;
         // Deleting what is already gone is an error, and it leaves both the version and the
         // deleted mark of the first delete in place.
         ASSERT_EQ(SeftaDeleteById(db, nullptr, 0, 1, 1, 0),
                   SEFTA_REPOSITORY_FAILURE);
       },
       kSame, kSame, true},
      {"save after the delete, of the bytes it had",
       [&] { ASSERT_EQ(SaveText(db, 1, 1, "b"), SEFTA_OK); }, kNew, kSame,
       false},
      {"save of another record",
       [&] { ASSERT_EQ(SaveText(db, 0, 1, "g"), SEFTA_OK); }, kSame, kNew,
       false},
      {"aborted batch", [&] { batch(false); }, kSame, kSame, false},
      {"committed batch", [&] { batch(true); }, kNew, kNew, false},
  };
  int64_t user = 0, group = 0, highest = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    const int64_t userNow = RecordVersion(db, SEFTA_KIND_USER, 1);
    const int64_t groupNow = RecordVersion(db, SEFTA_KIND_GROUP, 1);
    for (auto [before, now, effect] :
         {std::tuple{user, userNow, step.user},
          std::tuple{group, groupNow, step.group}}) {
      // A new version must exceed the highest one seen on either record, not just the record's own
      // last one: versions are drawn from one sequence for the whole store.
      if (effect == kNew) {
        EXPECT_GT(now, highest) << "above every earlier version";
      } else {
        EXPECT_EQ(now, before);
      }
    }
    user = userNow;
    group = groupNow;
    // Raised only after both records were checked. In the committed batch both are thus held
    // against the highest version from before the batch, and may share the new one.
    highest = std::max({highest, user, group});
    // No other record is ever changed here, so the version of the store is the higher of the two,
    // and a delete counts like a save.
    EXPECT_EQ(DbVersion(db), highest);
    SeftaChange change{};
    // A timeout of 0 asks without waiting. Anything above version 0 counts as a change, so the
    // record's last change comes back after every step, also when that step left the user alone or
    // when the change was a delete.
    ASSERT_EQ(SeftaWaitForRecordChange(db, SEFTA_KIND_USER, 1, 0, 0, &change),
              user > 0 ? SEFTA_OK : SEFTA_NOT_FOUND);
    EXPECT_EQ(change.deleted, step.userDeleted ? 1 : 0);
  }
  // True only because the committed batch is the last step; a step added after it that changes one
  // record would break this.
  EXPECT_EQ(user, group) << "the records of one batch share its version";
}

// Tells two refusals apart: SEFTA_INVALID_PARAMETER for a call that is wrong in itself (null
// handle, unknown kind, missing output or visitor), and SEFTA_REPOSITORY_FAILURE for a handle that
// was closed before the call.
TEST_P(RecordChangesTest, BadArgumentsAndClosedHandlesAreRefused) {
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  MessageCapture messages;
  int64_t version = 0;
  SeftaChange change{};
  EXPECT_EQ(SeftaGetRecordVersion(nullptr, 1, 1, &version),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaGetRecordVersion(db, 3, 1, &version),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaGetRecordVersion(db, 1, 1, nullptr), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaGetDbVersion(db, nullptr), SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaWaitForRecordChange(db, 9, 1, 0, 0, &change),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaWaitForRecordChange(db, 1, 1, 0, 0, nullptr),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaWaitForDbChange(db, 0, 0, nullptr, nullptr, &version),
            SEFTA_INVALID_PARAMETER);
  ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
  EXPECT_EQ(SeftaGetRecordVersion(db, 1, 1, &version),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_EQ(SeftaWaitForRecordChange(db, 1, 1, 0, 1000, &change),
            SEFTA_REPOSITORY_FAILURE);
  EXPECT_TRUE(messages.Has("SeftaWaitForRecordChange Invalid Database "
                                "Handle"));
}

// A wait ends with the change that another handle (its own connection)
// makes, or with the timeout; one for any record lists each record changed
// since once, with its last change.
TEST_P(RecordChangesTest, WaitsSeeTheChangesOfAnotherHandleAndTimeOut) {
  DbHandle watcher = Open();
  DbHandle writer = Open();
  ASSERT_NE(watcher, nullptr);
  ASSERT_NE(writer, nullptr);
  SeftaChange change{};
  const auto start = steady_clock::now();
  // Nothing has touched user 7 yet, so this wait has to last its full 100 ms and leave the version
  // at 0.
  EXPECT_EQ(SeftaWaitForRecordChange(watcher, 1, 7, 0, 100, &change),
            SEFTA_NOT_FOUND);
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  EXPECT_EQ(change.version, 0);

  // The pause lets the wait below begin first. Should the save win the race all the same, the wait
  // still reports it, because it asks for anything above version 0.
  std::thread saver([&] {
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(SaveText(writer, SEFTA_KIND_USER, 7, "x"), SEFTA_OK);
  });
  ASSERT_EQ(SeftaWaitForRecordChange(watcher, SEFTA_KIND_USER, 7, 0,
                                     kPromptly.count(), &change),
            SEFTA_OK);
  saver.join();
  EXPECT_EQ(change.kind, SEFTA_KIND_USER);
  EXPECT_EQ(change.id, 7);
  // The version that the watcher was told is the one the writer reads: versions belong to the
  // store, not to a handle.
  EXPECT_EQ(change.version, RecordVersion(writer, SEFTA_KIND_USER, 7));
  EXPECT_EQ(change.deleted, 0);

  // Taken after the first save of user 7, so that save is not listed again.
  const int64_t since = DbVersion(watcher);
  // Three changes to two records. The save of "y" is superseded by the delete, so the listing
  // holds record -3 first and then user 7 as deleted, in the order of their last versions.
  ASSERT_EQ(SaveText(writer, SEFTA_KIND_USER, 7, "y"), SEFTA_OK);
  ASSERT_EQ(SaveText(writer, SEFTA_KIND_SLP_GROUP, -3, "s"), SEFTA_OK);
  ASSERT_EQ(SeftaDeleteById(writer, nullptr, 0, SEFTA_KIND_USER, 7, 0),
            SEFTA_OK);
  std::vector<SeftaChange> seen;
  int64_t reached = 0;
  ASSERT_EQ(SeftaWaitForDbChange(watcher, since, kPromptly.count(),
                                 CollectChange, &seen, &reached),
            SEFTA_OK);
  ASSERT_EQ(seen.size(), 2u) << Show(seen);
  EXPECT_EQ(seen[0].kind, SEFTA_KIND_SLP_GROUP);
  EXPECT_EQ(seen[0].id, -3);
  EXPECT_EQ(seen[1].id, 7);
  EXPECT_EQ(seen[1].deleted, 1) << "its last change";
  EXPECT_LT(seen[0].version, seen[1].version);
  EXPECT_EQ(reached, seen[1].version);
  seen.clear();
  // Going on from `reached` finds nothing new, which shows that the listing can be continued from
  // that value without repeating a change.
  EXPECT_EQ(SeftaWaitForDbChange(watcher, reached, 50, CollectChange, &seen,
                                 &reached),
            SEFTA_NOT_FOUND);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(reached, DbVersion(watcher));
}

// A thread's save through the very handle that another thread waits on
// (one connection, whose own commits SQLite's data_version does not show)
// ends the wait too.
TEST_P(RecordChangesTest, AWaitSeesASaveThroughItsOwnHandle) {
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  // The save has to get in while the wait is going on. A wait that kept the handle to itself for
  // its whole time would run out after 5 seconds with SEFTA_NOT_FOUND.
  std::thread saver([&] {
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(SaveText(db, SEFTA_KIND_GROUP, 2, "x"), SEFTA_OK);
  });
  SeftaChange change{};
  EXPECT_EQ(SeftaWaitForRecordChange(db, SEFTA_KIND_GROUP, 2, 0,
                                     kPromptly.count(), &change),
            SEFTA_OK);
  saver.join();
  EXPECT_GT(change.version, 0);
}

// A close while threads wait does not wait for their timeouts: each wait
// ends at once with 6, and the close then succeeds.
TEST_P(RecordChangesTest, ACloseEndsTheWaitsAtOnce) {
  DbHandle db = Open();
  DbHandle other = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_NE(other, nullptr);
  MessageCapture messages;
  std::atomic<int> waiting{0};
  std::vector<std::thread> waiters;
  // Sized before the threads start: each thread writes its own element only, and they are read
  // after the joins, so no lock is needed.
  std::vector<SeftaStatus> statuses(3, SEFTA_OK);
  for (size_t i = 0; i < statuses.size(); ++i) {
    waiters.emplace_back([&, i] {
      // Counts a thread that is about to wait, not one that already does; the 100 ms pause after
      // the count is there to cover the difference.
      ++waiting;
      if (i == 0) {
        std::vector<SeftaChange> seen;
        statuses[i] = SeftaWaitForDbChange(other, DbVersion(other), 60000,
                                           CollectChange, &seen, nullptr);
      } else {
        SeftaChange change{};
        statuses[i] = SeftaWaitForRecordChange(db, 1, 1, 0, 60000, &change);
      }
    });
  }
  while (waiting.load() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(100));  // inside their waits
  // The time covers the close and the joins together. The waits have timeouts of 60 seconds, so
  // staying under 5 means that none of them ran its course.
  const auto start = steady_clock::now();
  EXPECT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_LT(steady_clock::now() - start, kPromptly);
  for (SeftaStatus status : statuses) {
    EXPECT_EQ(status, SEFTA_REPOSITORY_FAILURE);
  }
  // A call on a handle closed beforehand gets the same status but another message, so this text
  // shows that a wait was really under way.
  EXPECT_TRUE(messages.Has(
      "SeftaWaitForRecordChange the database was closed during the wait"));
}

}  // namespace
