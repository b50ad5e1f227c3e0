// Eight threads save, load and delete records of shared and of their own
// ids on one database at once: nothing deadlocks, the only failures are
// records not found because another thread deleted them, and every record
// read is one that a writer saved whole. Databases opened and closed while
// other threads use them: a close waits for the calls running on its
// database, and leaves the other databases alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "repository/obr.h"
#include "sefta/sefta.h"
#include "store/gated_backend.h"
#include "store/store_fixture.h"
#include "store/versioned_payload.h"
#include "support/message_capture.h"

using sefta::store::dbProject;
using sefta::store::iSefDbIsOpen;

namespace {

class ConcurrencyTest : public BackendTest {};

INSTANTIATE_STORE_BACKENDS(ConcurrencyTest);

constexpr int kThreads = 8;
constexpr int64_t kSharedIds = 4;

struct ThreadResult {
  int operations = 0;
  int notFound = 0;
  std::vector<std::string> faults;
};

// The failure messages a record removed by another thread can cause: the
// load or delete does not find it (repository status 3), or a save that
// found it existing no longer finds it when it loads it.
bool IsNotFoundMessage(const std::string& text) {
  static const std::set<std::string> allowed = {
      "iSefInitAndLoadObjectHnd OBR_LoadObject failed <3>",
      "SeftaLoadById iSefInitAndLoadObjectHnd failed <6>",
      "SeftaDeleteById iSefInitAndLoadObjectHnd failed <6>",
      "SeftaDeleteById OBR_DeleteObjectEx failed <3>",
      "SeftaLoadObject iSefInitAndLoadObjectHnd failed <6>",
      "SeftaSaveById SeftaLoadObject failed <6>",
      "SeftaLoadImpById iSefInitAndLoadObjectHnd failed <6>",
  };
  return allowed.count(text) > 0;
}

// The messages of the database functions and their handle functions.
bool IsStoreMessage(const std::string& text) {
  for (const char* prefix :
       {"iSef", "SeftaSaveById", "SeftaLoadById", "SeftaDeleteById",
        "SeftaSaveImpById", "SeftaLoadImpById", "SeftaDeleteImpById",
        "SeftaLoadObject", "SeftaSaveObject", "SeftaDeleteObject",
        "SeftaOpenDb", "SeftaCloseDb"}) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

void RunThread(DbHandle db, int thread, std::atomic<bool>& stop,
               ThreadResult& result) {
  std::mt19937 random(static_cast<uint32_t>(thread) * 7919u + 17u);
  const int64_t ownId = 100 + thread;
  bool ownStored = false;
  uint64_t version = 0;
  auto fault = [&](const std::string& what) {
    if (result.faults.size() < 20) result.faults.push_back(what);
  };

  while (!stop.load()) {
    ++result.operations;
    const bool own = random() % 3 == 0;
    const int64_t id =
        own ? ownId : static_cast<int64_t>(random() % kSharedIds);
    const int choice = static_cast<int>(random() % 10);
    if (choice < 4) {
      std::string payload = MakePayload(id, static_cast<uint32_t>(thread),
                                        ++version, random() % 20000);
      SeftaStatus status = SeftaSaveById(db, payload.data(),
                                         static_cast<uint32_t>(payload.size()),
                                         SEFTA_KIND_USER, id);
      if (status == SEFTA_OK) {
        if (own) ownStored = true;
      } else if (own) {
        fault("save of the own record gave " + std::to_string(status));
      } else {
        ++result.notFound;  // checked against the messages afterwards
      }
    } else if (choice < 8) {
      void* buffer = nullptr;
      uint32_t size = 0;
      SeftaStatus status =
          SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, id);
      if (status == SEFTA_OK) {
        PayloadHeader header;
        if (!CheckPayload(static_cast<const char*>(buffer), size, id,
                          &header)) {
          fault("record " + std::to_string(id) + " read torn or mixed");
        }
        SeftaFree(buffer, size);
      } else if (own && ownStored) {
        fault("load of the own stored record gave " + std::to_string(status));
      } else {
        ++result.notFound;
      }
    } else {
      SeftaStatus status =
          SeftaDeleteById(db, nullptr, 0, SEFTA_KIND_USER, id, 0);
      if (status == SEFTA_OK) {
        if (own) ownStored = false;
      } else if (own && ownStored) {
        fault("delete of the own stored record gave " + std::to_string(status));
      } else {
        ++result.notFound;
      }
    }
  }
}

// Threads that move whole collections, each under an id of its own, beside
// the record threads: what comes back serializes to what went in.
void RunCollectionThread(DbHandle db, int thread, std::atomic<bool>& stop,
                         ThreadResult& result) {
  const int64_t id = 1000 + thread;
  for (int round = 0; !stop.load(); ++round) {
    ++result.operations;
    ImpHandle collection = MakeCollection(thread * 1000 + round);
    const std::string bytes = SerializedBytes(collection);
    SeftaStatus status = SeftaSaveImpById(db, collection, SEFTA_KIND_GROUP, id);
    SeftaImpDeleteImpHandle(collection);
    if (status != SEFTA_OK) {
      result.faults.push_back("collection save gave " + std::to_string(status));
      return;
    }
    ImpHandle loaded = nullptr;
    status = SeftaLoadImpById(db, &loaded, SEFTA_KIND_GROUP, id);
    if (status != SEFTA_OK) {
      result.faults.push_back("collection load gave " + std::to_string(status));
      return;
    }
    if (SerializedBytes(loaded) != bytes) {
      result.faults.push_back("collection came back changed");
    }
    SeftaImpDeleteImpHandle(loaded);
  }
}

TEST_P(ConcurrencyTest, ThreadsSaveLoadAndDeleteAtOnce) {
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  MessageCapture capture;
  std::atomic<bool> stop{false};
  std::vector<ThreadResult> results(kThreads + 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(RunThread, db, t, std::ref(stop),
                         std::ref(results[t]));
  }
  for (int t = kThreads; t < kThreads + 2; ++t) {
    threads.emplace_back(RunCollectionThread, db, t, std::ref(stop),
                         std::ref(results[t]));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (std::thread& thread : threads) thread.join();  // a deadlock hangs here

  int notFound = 0;
  for (size_t t = 0; t < results.size(); ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_GT(results[t].operations, 0);
    EXPECT_TRUE(results[t].faults.empty()) << results[t].faults[0];
    notFound += results[t].notFound;
  }
  size_t notFoundReports = 0;
  for (const CapturedMessage& message : capture.messages()) {
    if (message.levelA != 9 || message.levelB != 5) continue;
    if (!IsStoreMessage(message.text)) continue;
    EXPECT_TRUE(IsNotFoundMessage(message.text)) << message.text;
    if (message.text == "iSefInitAndLoadObjectHnd OBR_LoadObject failed <3>" ||
        message.text == "SeftaDeleteById OBR_DeleteObjectEx failed <3>") {
      ++notFoundReports;
    }
  }
  EXPECT_GE(notFoundReports, static_cast<size_t>(notFound))
      << "every failed call was a record not found";
  EXPECT_EQ(StoreCheck(), "ok");
}

// One round of calls on records of the thread's own ids, each of which
// must succeed while the database is open: a save and a load of bytes and
// of a collection, the check, and a delete. Every status goes to
// `statuses`; a record that comes back changed adds 99, no status of the
// library.
void RunOwnRecordRound(DbHandle db, int thread, int round,
                       std::vector<SeftaStatus>& statuses) {
  const int64_t id = 100 + thread;
  ImpHandle collection = MakeCollection(thread * 1000 + round);
  const std::string bytes = SerializedBytes(collection);
  statuses.push_back(SeftaSaveById(db, bytes.data(),
                                   static_cast<uint32_t>(bytes.size()),
                                   SEFTA_KIND_USER, id));
  void* buffer = nullptr;
  uint32_t size = 0;
  SeftaStatus status = SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, id);
  statuses.push_back(status);
  if (status == SEFTA_OK) {
    if (std::string(static_cast<const char*>(buffer), size) != bytes) {
      statuses.push_back(99);
    }
    SeftaFree(buffer, size);
  }
  statuses.push_back(SeftaSaveImpById(db, collection, SEFTA_KIND_GROUP, id));
  SeftaImpDeleteImpHandle(collection);
  ImpHandle loaded = nullptr;
  status = SeftaLoadImpById(db, &loaded, SEFTA_KIND_GROUP, id);
  statuses.push_back(status);
  if (status == SEFTA_OK) {
    if (SerializedBytes(loaded) != bytes) statuses.push_back(99);
    SeftaImpDeleteImpHandle(loaded);
  }
  if (round % 8 == 0) {
    statuses.push_back(SeftaCheckDb(
        db, [](void*, const SeftaCheckFault*) { return 0; }, nullptr,
        nullptr));
  }
  statuses.push_back(SeftaDeleteById(db, nullptr, 0, SEFTA_KIND_USER, id, 0));
}

// While one thread saves and loads on one database, the main thread opens
// another, saves on it and closes it, thirty times over. Closing a database
// closes the shared project and every database in it, so the thread's calls
// end with 0 or, once its handle went with the project, with 6 ("<function>
// Invalid Database Handle"), and 6 from then on. No call uses what a close
// freed (the sanitizer builds see it: a close that did not wait freed the
// thread's record and backend under it), and no acknowledged save is lost.
// Nothing is opened again before the thread has stopped, so its old handle
// names no newer database (docs/store.md).
TEST_P(ConcurrencyTest, OpeningAndClosingAnotherDatabaseEndsCallsOnOneInUseCleanly) {
  const std::string firstPath = PathOf("first.db");
  const std::string secondPath = PathOf("second.db");
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    DbHandle first = nullptr;
    ASSERT_EQ(SeftaOpenDb(firstPath.c_str(), 1, &first), SEFTA_OK);
    std::atomic<int> rounds{0};
    std::vector<SeftaStatus> statuses;
    std::thread user([&] {
      for (int round = 0;; ++round) {
        RunOwnRecordRound(first, 0, round, statuses);
        ++rounds;
        if (std::find(statuses.begin(), statuses.end(),
                      SEFTA_REPOSITORY_FAILURE) != statuses.end()) {
          return;  // the handle went with the project
        }
      }
    });
    while (rounds.load() < 1) std::this_thread::yield();
    DbHandle second = nullptr;
    ASSERT_EQ(SeftaOpenDb(secondPath.c_str(), 1, &second), SEFTA_OK);
    const char data[] = "second";
    EXPECT_EQ(SeftaSaveById(second, data, sizeof data, SEFTA_KIND_USER, i),
              SEFTA_OK);
    EXPECT_EQ(SeftaCloseDb(second, 0), SEFTA_OK);
    user.join();
    EXPECT_FALSE(iSefDbIsOpen(first));
    EXPECT_EQ(dbProject, nullptr) << "the close closed the project";
    size_t firstRefused = 0;
    while (firstRefused < statuses.size() && statuses[firstRefused] == SEFTA_OK)
      ++firstRefused;
    EXPECT_LT(firstRefused, statuses.size());
    for (size_t call = firstRefused; call < statuses.size(); ++call) {
      ASSERT_EQ(statuses[call], SEFTA_REPOSITORY_FAILURE)
          << "call " << call << ": 6 from the close on";
    }
  }

  // Every save the second database acknowledged is there.
  DbHandle second = Open("second.db");
  ASSERT_NE(second, nullptr);
  for (int i = 0; i < 30; ++i) {
    void* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(SeftaLoadById(second, &data, &size, SEFTA_KIND_USER, i),
              SEFTA_OK)
        << i;
    EXPECT_STREQ(static_cast<char*>(data), "second");
    SeftaFree(data, size);
  }
}

// Threads use a database while the main thread closes it: each call ends
// with 0 while the database is open and with 6 ("<function> Invalid
// Database Handle") once the close has begun, never in between, and no
// call uses what the close freed (the sanitizer builds would see it).
TEST_P(ConcurrencyTest, ClosingADatabaseInUseEndsItsCallsCleanly) {
  constexpr int kUsers = 4;
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  MessageCapture capture;
  std::vector<std::vector<SeftaStatus>> statuses(kUsers);
  std::atomic<int> started{0};
  std::vector<std::thread> users;
  for (int t = 0; t < kUsers; ++t) {
    users.emplace_back([&, t] {
      bool counted = false;
      int refused = 0;
      for (int round = 0; refused < 10; ++round) {
        RunOwnRecordRound(db, t, round, statuses[t]);
        if (round == 2 && !counted) {
          counted = true;
          ++started;
        }
        if (statuses[t].back() == SEFTA_REPOSITORY_FAILURE) ++refused;
      }
    });
  }
  while (started.load() < kUsers) std::this_thread::yield();
  EXPECT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
  for (std::thread& user : users) user.join();

  for (int t = 0; t < kUsers; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const std::vector<SeftaStatus>& seen = statuses[t];
    size_t firstRefused = 0;
    while (firstRefused < seen.size() && seen[firstRefused] == SEFTA_OK) {
      ++firstRefused;
    }
    EXPECT_GE(firstRefused, 10u) << "the calls before the close succeeded";
    for (size_t i = firstRefused; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], SEFTA_REPOSITORY_FAILURE)
          << "call " << i << ": 6 from the close on";
    }
  }
  for (const CapturedMessage& message : capture.messages()) {
    if (message.levelA != 9 || message.levelB != 5) continue;
    EXPECT_TRUE(message.text.ends_with(" Invalid Database Handle") ||
                message.text ==
                    "SeftaCheckDb the database was closed during the check")
        << message.text;
  }
}

// A call that is inside the backend when the close comes: the close waits
// for it (the backend is not destroyed under it), a call that starts once
// the close has begun is refused, and the running call ends with its own
// status; then the close ends and closes the project. One case per call
// that reaches the backend outside the global lock.
TEST_P(ConcurrencyTest, ACloseWaitsForTheCallsRunningOnItsDatabase) {
  using Call = BackendGate::Call;
  struct Case {
    const char* function;
    Call held;
    std::function<SeftaStatus(DbHandle)> call;
  } cases[] = {
      {"SeftaSaveById", Call::kSave,
       [](DbHandle db) {
         const char data[] = "new";
         return SeftaSaveById(db, data, sizeof data, SEFTA_KIND_USER, 2);
       }},
      {"SeftaSaveImpById", Call::kSave,
       [](DbHandle db) {
         ImpHandle collection = MakeCollection(5);
         SeftaStatus status =
             SeftaSaveImpById(db, collection, SEFTA_KIND_GROUP, 3);
         SeftaImpDeleteImpHandle(collection);
         return status;
       }},
      {"SeftaDeleteById", Call::kDelete,
       [](DbHandle db) {
         return SeftaDeleteById(db, nullptr, 0, SEFTA_KIND_USER, 1, 0);
       }},
      {"SeftaDeleteImpById", Call::kDelete,
       [](DbHandle db) {
         ImpHandle collection = MakeCollection(6);
         SeftaStatus status =
             SeftaDeleteImpById(db, &collection, 1, SEFTA_KIND_USER, 0);
         EXPECT_EQ(collection, nullptr);
         return status;
       }},
      {"SeftaDeleteObject", Call::kDelete,
       [](DbHandle db) {
         void* object = nullptr;
         uint32_t detail = 0;
         EXPECT_EQ(OBR_InitObjectHandle(&object), OBR_OK);
         EXPECT_EQ(OBR_LoadObject(dbProject, db, "1_User", OBR_LOAD_FOR_UPDATE,
                                  object, &detail),
                   OBR_OK);
         return SeftaDeleteObject(db, object, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    ScopedGatedBackends backends;
    DbHandle db = Open("gated.db");
    ASSERT_NE(db, nullptr);
    const char record[] = "record";
    ASSERT_EQ(SeftaSaveById(db, record, sizeof record, SEFTA_KIND_USER, 1),
              SEFTA_OK);

    backends.gate().Arm(c.held);
    SeftaStatus callStatus = 99;
    std::thread caller([&] {
      callStatus = c.call(db);
      backends.gate().CallEnded();
    });
    if (!backends.gate().WaitUntilReached()) {
      ADD_FAILURE() << "the call ended without reaching the backend: "
                    << callStatus;
      caller.join();
      continue;
    }
    std::atomic<bool> closed{false};
    SeftaStatus closeStatus = 99;
    std::thread closer([&] {
      closeStatus = SeftaCloseDb(db, 0);
      closed = true;
    });
    while (iSefDbIsOpen(db)) std::this_thread::yield();  // the close began
    EXPECT_FALSE(backends.gate().destroyedDuringCall());
    {
      MessageCapture capture;
      void* buffer = nullptr;
      uint32_t size = 0;
      EXPECT_EQ(SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, 1),
                SEFTA_REPOSITORY_FAILURE);
      EXPECT_TRUE(capture.Has("SeftaLoadById Invalid Database Handle", 9, 5));
    }
    EXPECT_FALSE(closed.load()) << "the close waits for the running call";

    backends.gate().Open();
    caller.join();
    closer.join();
    EXPECT_EQ(callStatus, SEFTA_OK) << "the running call ended as its own";
    EXPECT_EQ(closeStatus, SEFTA_OK);
    EXPECT_FALSE(backends.gate().destroyedDuringCall());
    EXPECT_EQ(dbProject, nullptr);
    EXPECT_TRUE(GlobalLockIsFree());
  }
}

}  // namespace
