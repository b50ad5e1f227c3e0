// The store on failing storage. A fault VFS (fault_vfs.h) makes the n-th
// open, read, write, truncation, sync, size query, lock, shared-index call,
// existence check or removal of SQLite fail with EIO, ENOSPC or EBUSY, once
// or from then on, for n = 1, 2, ... until a run meets no fault at all. In
// every run of every store call (open, save, load, delete, listing, a batch,
// close):
//
// - the call answers with one of its statuses and reports its failure, and
//   leaves no repository object, no OBR_Init and no held lock behind (the
//   sanitizer suite adds the memory leaks);
// - the same handle, once the fault is gone, sees every record in a state
//   the model allows and saves again;
// - the file passes SQLite's integrity check, and a reopen with the normal
//   VFS finds every record as that handle last saw it.
//
// The model: a save or delete that answered 0 is acknowledged, and its
// result is what every later read must see. One that failed leaves the
// record as it was, unless a write to the log had succeeded before the
// first fault: then its frames may be in the log, and a failed sync after
// them cannot take them back, so the record may be the new one too. Which one the handle sees, the reopen must see as well.
// A batch's records change together: all of them, or none.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "store/fault_vfs.h"
#include "store/file_query.h"
#include "store/store_fixture.h"
#include "store/versioned_payload.h"
#include "support/lock_probe.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::LiveObjectCount;
using sefta::base::testhooks::ObrInitCount;

// The store call that meets the faults.
enum class Step {
  kOpenReadWrite,  // SeftaOpenDb mode 1 of the existing store
  kOpenReadOnly,   // SeftaOpenDb mode 2
  kSaveNew,        // SeftaSaveImpById of a record that does not exist yet
  kSaveOver,       // SeftaSaveById over a record, with a larger payload
  kSaveImpOver,    // SeftaSaveImpById over a record
  kLoad,           // SeftaLoadById
  kLoadImp,        // SeftaLoadImpById
  kList,           // SeftaForEachRecord
  kDelete,         // SeftaDeleteById
  kDeleteImp,      // SeftaDeleteImpById
  kBatch,          // a batch of saves and a delete, to its SeftaCommitBatch
  kClose,          // SeftaCloseDb after an acknowledged save
};

struct Scenario {
  const char* name;
  Step step;
  // The store as a process that died left it: its saves are in the log,
  // not yet in the file, and the shared index is gone, so the open
  // recovers the log.
  bool crashed = false;
  // The store in the format of schema version 1, without checksums, which
  // a read-write open upgrades in one transaction.
  bool version1 = false;
};

// How gtest shows the parameter.
void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

const Scenario kScenarios[] = {
    {"OpenReadWrite", Step::kOpenReadWrite},
    {"OpenReadOnly", Step::kOpenReadOnly},
    {"OpenAfterCrash", Step::kOpenReadWrite, true},
    {"OpenReadOnlyAfterCrash", Step::kOpenReadOnly, true},
    {"OpenUpgrade", Step::kOpenReadWrite, false, true},
    {"SaveNew", Step::kSaveNew},
    {"SaveOver", Step::kSaveOver},
    {"SaveImpOver", Step::kSaveImpOver},
    {"Load", Step::kLoad},
    {"LoadImp", Step::kLoadImp},
    {"List", Step::kList},
    {"Delete", Step::kDelete},
    {"DeleteImp", Step::kDeleteImp},
    {"Batch", Step::kBatch},
    {"Close", Step::kClose},
};

bool IsOpen(Step step) {
  return step == Step::kOpenReadWrite || step == Step::kOpenReadOnly;
}

// One way of failing: the kind of call, the failure, and whether it lasts.
struct FaultPlan {
  VfsCall call;
  VfsError error;
  bool persistent;
};

std::string Describe(const FaultPlan& plan) {
  return std::string(VfsCallName(plan.call)) + " " +
         VfsErrorName(plan.error) + (plan.persistent ? " from" : " at");
}

// Every call with every failure it can meet, once and lasting. A lock that
// stays busy only makes each call wait out the busy timeout, which the
// concurrency tests cover: busy faults come once.
std::vector<FaultPlan> AllPlans() {
  std::vector<FaultPlan> plans;
  for (int call = 0; call < static_cast<int>(VfsCall::kCount); ++call) {
    for (VfsError error : {VfsError::kIo, VfsError::kFull, VfsError::kBusy}) {
      if (!VfsCallCanFailWith(static_cast<VfsCall>(call), error)) continue;
      for (bool persistent : {false, true}) {
        if (persistent && error == VfsError::kBusy) continue;
        plans.push_back({static_cast<VfsCall>(call), error, persistent});
      }
    }
  }
  return plans;
}

using RecordKey = std::pair<RecordKind, int64_t>;
// A record's Data, or nothing when the record does not exist.
using RecordState = std::optional<std::string>;
// The states each record may be in.
using Model = std::map<RecordKey, std::vector<RecordState>>;

const RecordKey kUser1{SEFTA_KIND_USER, 1};
const RecordKey kUser2{SEFTA_KIND_USER, 2};
const RecordKey kGroup3{SEFTA_KIND_GROUP, 3};
const RecordKey kUser4{SEFTA_KIND_USER, 4};
const RecordKey kProbe{SEFTA_KIND_USER, 99};

std::string Show(const RecordState& state) {
  if (!state) return "<none>";
  return std::to_string(state->size()) + " bytes, checksum " +
         std::to_string(PayloadChecksum(state->data(), state->size()));
}

bool Allows(const std::vector<RecordState>& allowed, const RecordState& seen) {
  for (const RecordState& state : allowed) {
    if (state == seen) return true;
  }
  return false;
}

// The record as the handle loads it; nothing when it is missing (with no
// fault armed, the load fails only then).
RecordState LoadState(DbHandle db, const RecordKey& key) {
  void* buffer = nullptr;
  uint32_t size = 0;
  if (SeftaLoadById(db, &buffer, &size, key.first, key.second) != SEFTA_OK) {
    return std::nullopt;
  }
  std::string bytes(static_cast<const char*>(buffer), size);
  SeftaFree(buffer, size);
  return bytes;
}

bool IsFailureMessage(const CapturedMessage& message) {
  return message.levelA == 9 && message.levelB == 5;
}

struct Listed {
  RecordKind kind;
  int64_t id;
  uint32_t size;
};

int CollectListed(void* context, RecordKind kind, int64_t id, uint32_t size) {
  static_cast<std::vector<Listed>*>(context)->push_back({kind, id, size});
  return 0;
}

// Copies the store file and whatever log and shared index lie beside it.
void CopyStore(const std::string& from, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(to + suffix, ignored);
    if (std::filesystem::exists(from + suffix)) {
      std::filesystem::copy_file(from + suffix, to + suffix);
    }
  }
}

class StorageFaultsTest : public StoreTest,
                          public testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ImpHandle one = MakeCollection(1);
    ImpHandle two = MakeCollection(2);
    ImpHandle eleven = MakeCollection(11);
    ImpHandle four = MakeCollection(4);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_NE(eleven, nullptr);
    ASSERT_NE(four, nullptr);
    user1_ = SerializedBytes(one);
    user2_ = SerializedBytes(two);
    user1New_ = SerializedBytes(eleven);
    user4_ = SerializedBytes(four);
    for (ImpHandle handle : {one, two, eleven, four}) {
      SeftaImpDeleteImpHandle(handle);
    }
    // Payloads that span several overflow pages.
    group3_ = MakePayload(3, 1, 1, 20000);
    group3New_ = MakePayload(3, 1, 2, 30000);
    probe_ = MakePayload(99, 1, 1, 5000);

    template_ = dir_.File("template.db");
    DbHandle db = nullptr;
    ASSERT_EQ(SeftaOpenDb(template_.c_str(), 1, &db), SEFTA_OK);
    ASSERT_EQ(Save(db, kUser1, user1_), SEFTA_OK);
    ASSERT_EQ(Save(db, kUser2, user2_), SEFTA_OK);
    ASSERT_EQ(Save(db, kGroup3, group3_), SEFTA_OK);
    // The first connection checkpoints only when it closes: the log holds
    // every save now.
    crashed_ = dir_.File("crashed.db");
    std::filesystem::copy_file(template_, crashed_);
    std::filesystem::copy_file(template_ + "-wal", crashed_ + "-wal");
    ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
    ASSERT_FALSE(std::filesystem::exists(template_ + "-wal"));
    // The same records as version 1 kept them: dropping the column (and
    // the change log of version 3) gives back version 1's very table.
    version1_ = dir_.File("version1.db");
    std::filesystem::copy_file(template_, version1_);
    for (const char* sql : {"ALTER TABLE objects DROP COLUMN checksum",
                            "DROP TABLE changes", "PRAGMA user_version = 1"}) {
      ASSERT_EQ(QueryRows(version1_, sql), std::vector<std::string>{});
    }
    baseline_ = {{kUser1, {user1_}},     {kUser2, {user2_}},
                 {kGroup3, {group3_}},   {kUser4, {std::nullopt}},
                 {kProbe, {std::nullopt}}};
  }

  static SeftaStatus Save(DbHandle db, const RecordKey& key,
                          const std::string& bytes) {
    return SeftaSaveById(db, bytes.data(), static_cast<uint32_t>(bytes.size()),
                         key.first, key.second);
  }

  // Saves the collection of `seed` with SeftaSaveImpById.
  static SeftaStatus SaveImp(DbHandle db, const RecordKey& key, int seed) {
    ImpHandle collection = MakeCollection(seed);
    SeftaStatus status =
        SeftaSaveImpById(db, collection, key.first, key.second);
    SeftaImpDeleteImpHandle(collection);
    return status;
  }

  // The records a step changes and what it changes them to; none for
  // steps that only read. A batch changes all of its records or none.
  using Change = std::pair<RecordKey, RecordState>;
  std::vector<Change> ChangesOf(Step step) const {
    switch (step) {
      case Step::kSaveNew: return {Change(kUser4, user4_)};
      case Step::kSaveOver: return {Change(kGroup3, group3New_)};
      case Step::kSaveImpOver: return {Change(kUser1, user1New_)};
      case Step::kDelete: return {Change(kUser2, std::nullopt)};
      case Step::kDeleteImp: return {Change(kUser1, std::nullopt)};
      case Step::kBatch:
        return {Change(kGroup3, group3New_), Change(kUser1, user1New_),
                Change(kUser2, std::nullopt), Change(kUser4, user4_)};
      default: return {};
    }
  }

  // Carries out the step on *db (SeftaOpenDb sets it; SeftaCloseDb clears
  // it) and checks what a read that answered 0 handed out against the
  // model, which holds one state per record here.
  SeftaStatus Perform(Step step, const std::string& path, DbHandle* db,
                      const Model& model) {
    auto only = [&](const RecordKey& key) { return model.at(key).front(); };
    switch (step) {
      case Step::kOpenReadWrite:
      case Step::kOpenReadOnly:
        return SeftaOpenDb(path.c_str(), step == Step::kOpenReadWrite ? 1 : 2,
                           db);
      case Step::kSaveNew: return SaveImp(*db, kUser4, 4);
      case Step::kSaveOver: return Save(*db, kGroup3, group3New_);
      case Step::kSaveImpOver: return SaveImp(*db, kUser1, 11);
      case Step::kLoad: {
        void* buffer = nullptr;
        uint32_t size = 0;
        SeftaStatus status =
            SeftaLoadById(*db, &buffer, &size, kGroup3.first, kGroup3.second);
        if (status == SEFTA_OK) {
          EXPECT_EQ(Show(std::string(static_cast<char*>(buffer), size)),
                    Show(only(kGroup3)));
          SeftaFree(buffer, size);
        }
        return status;
      }
      case Step::kLoadImp: {
        ImpHandle loaded = nullptr;
        SeftaStatus status =
            SeftaLoadImpById(*db, &loaded, kUser1.first, kUser1.second);
        if (status == SEFTA_OK) {
          EXPECT_EQ(Show(SerializedBytes(loaded)), Show(only(kUser1)));
          SeftaImpDeleteImpHandle(loaded);
        } else {
          EXPECT_EQ(loaded, nullptr);
        }
        return status;
      }
      case Step::kList: {
        std::vector<Listed> listed;
        SeftaStatus status = SeftaForEachRecord(*db, CollectListed, &listed);
        if (status == SEFTA_OK) {
          std::string seen, expected;
          for (const Listed& entry : listed) {
            seen += std::to_string(entry.kind) + "/" +
                    std::to_string(entry.id) + ":" +
                    std::to_string(entry.size) + " ";
          }
          for (const auto& [key, states] : model) {
            if (!states.front()) continue;
            expected += std::to_string(key.first) + "/" +
                        std::to_string(key.second) + ":" +
                        std::to_string(states.front()->size()) + " ";
          }
          EXPECT_EQ(seen, expected);
        }
        return status;
      }
      case Step::kDelete:
        return SeftaDeleteById(*db, nullptr, 0, kUser2.first, kUser2.second, 0);
      case Step::kBatch: {
        // The batch's own reads meet the faults too; a write that fails
        // makes the commit fail.
        if (SeftaBeginBatch(*db) != SEFTA_OK) return SEFTA_CANNOT;
        Save(*db, kGroup3, group3New_);
        SaveImp(*db, kUser1, 11);
        SeftaDeleteById(*db, nullptr, 0, kUser2.first, kUser2.second, 0);
        SaveImp(*db, kUser4, 4);
        return SeftaCommitBatch(*db);
      }
      case Step::kDeleteImp: {
        ImpHandle handle = MakeCollection(5);
        SeftaStatus status =
            SeftaDeleteImpById(*db, &handle, kUser1.second, kUser1.first, 0);
        if (status == SEFTA_OK) {
          EXPECT_EQ(handle, nullptr);
        }
        if (handle != nullptr) SeftaImpDeleteImpHandle(handle);
        return status;
      }
      case Step::kClose: {
        SeftaStatus status = SeftaCloseDb(*db, 0);
        *db = nullptr;
        return status;
      }
    }
    return SEFTA_CANNOT;
  }

  // One run with the n-th call of the plan failing; false when no call
  // failed (the sweep is over).
  bool RunOnce(const FaultPlan& plan, uint32_t n) {
    const Step step = GetParam().step;
    const std::string path = dir_.File("run.db");
    CopyStore(GetParam().crashed    ? crashed_
              : GetParam().version1 ? version1_
                                    : template_,
              path);
    Model model = baseline_;
    const int64_t liveBefore = LiveObjectCount();
    const uint32_t initsBefore = ObrInitCount();
    MessageCapture capture;
    bool injected = false;
    {
      FaultVfs vfs(dir_.path().string());
      DbHandle db = nullptr;
      if (!IsOpen(step)) {
        EXPECT_EQ(SeftaOpenDb(path.c_str(), 1, &db), SEFTA_OK);
        if (db == nullptr) return false;
      }
      if (step == Step::kClose) {
        EXPECT_EQ(Save(db, kGroup3, group3New_), SEFTA_OK);
        model[kGroup3] = {group3New_};
      }

      capture.Clear();
      const int64_t liveBeforeCall = LiveObjectCount();
      vfs.Arm(plan.call, plan.error, n, plan.persistent);
      const SeftaStatus status = Perform(step, path, &db, model);
      vfs.Disarm();
      injected = vfs.Injected();
      // Closing the database would release what the call left behind.
      if (db != nullptr && !IsOpen(step)) {
        EXPECT_EQ(LiveObjectCount(), liveBeforeCall)
            << "the call left repository objects behind";
      }

      EXPECT_TRUE(status == SEFTA_OK || status == SEFTA_REPOSITORY_FAILURE ||
                  (step == Step::kList && status == SEFTA_CANNOT))
          << "status " << status;
      if (!injected) {
        EXPECT_EQ(status, SEFTA_OK) << "no fault was injected";
      }
      if (status != SEFTA_OK) {
        bool reported = false;
        for (const CapturedMessage& message : capture.messages()) {
          reported = reported || IsFailureMessage(message);
        }
        EXPECT_TRUE(reported) << "the failure was not reported";
      }
      EXPECT_TRUE(GlobalLockIsFree());
      if (IsOpen(step) && status != SEFTA_OK) {
        EXPECT_EQ(db, nullptr);
      }

      const std::vector<Change> changes = ChangesOf(step);
      for (const Change& change : changes) {
        std::vector<RecordState>& states = model[change.first];
        if (status == SEFTA_OK) {
          states = {change.second};
        } else if (vfs.LogWrittenBeforeFault()) {
          states.push_back(change.second);
        }
      }

      // With the fault gone, the same handle sees an allowed state of every
      // record, and that is the state from now on; then it saves again.
      if (db != nullptr) {
        for (auto& [key, states] : model) {
          const RecordState seen = LoadState(db, key);
          EXPECT_TRUE(Allows(states, seen))
              << "record " << key.second << " of kind " << int{key.first}
              << " on the same handle: " << Show(seen) << ", expected "
              << Show(states.front());
          states = {seen};
        }
        size_t changed = 0;
        for (const Change& change : changes) {
          changed += model[change.first].front() == change.second ? 1 : 0;
        }
        EXPECT_TRUE(changed == 0 || changed == changes.size())
            << changed << " of the " << changes.size()
            << " records of the step changed";
        if (step != Step::kOpenReadOnly) {
          EXPECT_EQ(Save(db, kProbe, probe_), SEFTA_OK)
              << "the handle does not save after the fault";
          EXPECT_EQ(Show(LoadState(db, kProbe)), Show(probe_));
          model[kProbe] = {probe_};
        }
        EXPECT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
      }
    }

    EXPECT_EQ(LiveObjectCount(), liveBefore) << "repository objects leaked";
    EXPECT_EQ(ObrInitCount(), initsBefore) << "an OBR_Init was not ended";
    EXPECT_TRUE(GlobalLockIsFree());

    // With the normal VFS again: the file is sound and holds the model.
    EXPECT_EQ(QueryOne(path, "PRAGMA integrity_check"), "ok");
    DbHandle reopened = nullptr;
    EXPECT_EQ(SeftaOpenDb(path.c_str(), 1, &reopened), SEFTA_OK);
    if (reopened != nullptr) {
      for (const auto& [key, states] : model) {
        const RecordState seen = LoadState(reopened, key);
        EXPECT_TRUE(Allows(states, seen))
            << "record " << key.second << " of kind " << int{key.first}
            << " after the reopen: " << Show(seen) << ", expected "
            << Show(states.front());
      }
      EXPECT_EQ(SeftaCloseDb(reopened, 0), SEFTA_OK);
    }
    return injected;
  }

  std::string template_;
  std::string crashed_;
  std::string version1_;
  std::string user1_, user2_, user1New_, user4_, group3_, group3New_, probe_;
  Model baseline_;
};

INSTANTIATE_TEST_SUITE_P(
    Steps, StorageFaultsTest, testing::ValuesIn(kScenarios),
    [](const testing::TestParamInfo<Scenario>& info) {
      return std::string(info.param.name);
    });

// For every plan, n runs from 1 until a run meets no fault; the first run
// that breaks a rule ends the test, with the plan and n in its trace.
TEST_P(StorageFaultsTest, EveryFaultAnswersAndKeepsTheAcknowledgedRecords) {
  constexpr uint32_t kMaxRuns = 400;
  uint32_t runs = 0;
  uint32_t faulted = 0;
  for (const FaultPlan& plan : AllPlans()) {
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE(Describe(plan) + " call " + std::to_string(n));
      ++runs;
      const bool injected = RunOnce(plan, n);
      if (HasFailure()) return;
      if (!injected) break;
      ++faulted;
      ASSERT_LT(n, kMaxRuns) << "the sweep does not end";
    }
  }
  std::printf("%u runs, %u with a fault\n", runs, faulted);
  EXPECT_GT(faulted, 0u) << "no call of the step was ever made to fail";
}

}  // namespace
