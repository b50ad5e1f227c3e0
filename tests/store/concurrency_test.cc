// Eight threads save, load and delete records of shared and of their own
// ids on one database at once: nothing deadlocks, the only failures are
// records not found because another thread deleted them, and every record
// read is one that a writer saved whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sefta/sefta.h"
#include "store/store_fixture.h"
#include "store/versioned_payload.h"
#include "support/message_capture.h"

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

}  // namespace
