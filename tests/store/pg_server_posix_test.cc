// The store on a PostgreSQL server as many machines use it, with processes
// of its own (POSIX: fork): eight client processes, each with its own
// connection, working on shared and own records at once; and a server
// restart in the middle of a save loop.
//
// Children are forked while the parent holds no database open, so no
// connection crosses a fork, and they leave with _exit so that nothing of
// the parent's test runner runs twice. Traffic stays on this machine: the
// servers listen on a Unix socket only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sefta/debug.h"
#include "sefta/sefta.h"
#include "store/pg_private_server.h"
#include "store/pg_test_server.h"
#include "store/store_fixture.h"
#include "store/versioned_payload.h"
#include "support/message_capture.h"

#if SEFTA_HAVE_LIBPQ

namespace {

class PgServerTest : public StoreTest {
 protected:
  void SetUp() override {
    if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
  }
};

// The failure messages of one call in a child.
std::vector<std::string> g_callMessages;

void CollectFailures() {
  SeftaSetMessageSink(
      [](void*, int, int levelA, int levelB, const char* text) {
        if (levelA == 9 && levelB == 5) g_callMessages.push_back(text);
      },
      nullptr);
}

// A failed call on a shared record is acceptable only when another client
// deleted the record under it: the repository said "not found" (status 3)
// and nothing reported a storage failure (status 8).
bool OnlyNotFound(const std::vector<std::string>& messages) {
  bool notFound = false;
  for (const std::string& text : messages) {
    if (text.find("<8>") != std::string::npos ||
        text.find("OBR Error") != std::string::npos) {
      return false;
    }
    if (text.ends_with("OBR_LoadObject failed <3>") ||
        text.ends_with("OBR_DeleteObjectEx failed <3>")) {
      notFound = true;
    }
  }
  return notFound;
}

constexpr int kClients = 8;
constexpr int64_t kSharedIds = 4;

// One client process: saves, loads and deletes shared records and records of
// its own until `end`, checking every record it reads. Prints each fault on
// stderr and exits with their number.
[[noreturn]] void Client(const std::string& uri, int client, int startFd,
                         std::chrono::steady_clock::time_point end) {
  char go = 0;
  if (read(startFd, &go, 1) < 0) _exit(100);  // all start at once
  CollectFailures();
  DbHandle db = nullptr;
  if (SeftaOpenDb(uri.c_str(), 1, &db) != SEFTA_OK) _exit(101);
  std::mt19937 random(static_cast<uint32_t>(client) * 7919u + 1u);
  const int64_t ownId = 100 + client;
  bool ownStored = false;
  uint64_t version = 0;
  int faults = 0;
  int calls = 0;
  auto fault = [&](const std::string& what) {
    ++faults;
    std::string messages;
    for (const std::string& text : g_callMessages) messages += " | " + text;
    fprintf(stderr, "[client %d] %s%s\n", client, what.c_str(),
            messages.c_str());
  };
  while (std::chrono::steady_clock::now() < end) {
    ++calls;
    const bool own = random() % 3 == 0;
    const int64_t id =
        own ? ownId : static_cast<int64_t>(random() % kSharedIds);
    const int choice = static_cast<int>(random() % 10);
    g_callMessages.clear();
    SeftaStatus status;
    if (choice < 4) {
      const std::string payload = MakePayload(
          id, static_cast<uint32_t>(client), ++version, random() % 20000);
      status = SeftaSaveById(db, payload.data(),
                             static_cast<uint32_t>(payload.size()),
                             SEFTA_KIND_USER, id);
      if (status == SEFTA_OK && own) ownStored = true;
    } else if (choice < 8) {
      void* buffer = nullptr;
      uint32_t size = 0;
      status = SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, id);
      PayloadHeader header;
      if (status == SEFTA_OK &&
          !CheckPayload(static_cast<const char*>(buffer), size, id, &header)) {
        fault("record " + std::to_string(id) + " read torn or mixed");
      }
      if (status == SEFTA_OK) SeftaFree(buffer, size);
    } else {
      status = SeftaDeleteById(db, nullptr, 0, SEFTA_KIND_USER, id, 0);
      if (status == SEFTA_OK && own) ownStored = false;
    }
    if (status == SEFTA_OK) continue;
    const bool mayBeMissing = !own || (!ownStored && choice >= 4);
    if (!mayBeMissing || !OnlyNotFound(g_callMessages)) {
      fault("call " + std::to_string(choice) + " on record " +
            std::to_string(id) + " gave status " + std::to_string(status));
    }
  }
  if (SeftaCloseDb(db, 0) != SEFTA_OK) fault("close failed");
  if (calls < 10) fault("only " + std::to_string(calls) + " calls");
  _exit(faults > 99 ? 99 : faults);
}

// Eight client processes, as eight machines would be, share one store for
// five seconds: no call fails but for records another client deleted, and
// every record read is one that a client wrote whole.
TEST_F(PgServerTest, EightClientProcessesShareOneStore) {
  PgSchema schema;
  {
    // The store exists before the clients come, as on a server in use.
    DbHandle db = nullptr;
    ASSERT_EQ(SeftaOpenDb(schema.uri().c_str(), 1, &db), SEFTA_OK);
    ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
  }
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<pid_t> children;
  for (int client = 0; client < kClients; ++client) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(start[1]);
      Client(schema.uri(), client, start[0], end);
    }
    children.push_back(child);
  }
  close(start[0]);
  close(start[1]);  // every child's read returns: go

  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
    ASSERT_TRUE(WIFEXITED(status)) << "client " << i << " died";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "client " << i << " saw faults (listed on stderr)";
  }
  EXPECT_EQ(schema.One("SELECT count(*) FROM sefta_items i WHERE NOT EXISTS "
                       "(SELECT 1 FROM sefta_objects o WHERE o.class = i.class "
                       "AND o.name = i.name)"),
            "0")
      << "no item outlived its object";
}

// The server restarts (pg_ctl restart -m fast) while a client saves in a
// loop on one open handle: saves may fail while the server is away, but
// every save that returned 0 is there afterwards, whole, and the same
// handle saves again once the server is back.
TEST_F(PgServerTest, ServerRestartInTheMiddleOfASaveLoop) {
  PrivateServer server;
  ASSERT_FALSE(server.uri().empty()) << "the private server did not start";
  DbHandle db = nullptr;
  ASSERT_EQ(SeftaOpenDb(server.uri().c_str(), 1, &db), SEFTA_OK);
  opened_.push_back(db);
  constexpr int64_t kRecords = 16;

  std::atomic<bool> restarted{false};
  std::atomic<bool> restartOk{false};
  std::thread restarter;
  std::map<int64_t, uint64_t> acked;  // id -> last version whose save gave 0
  int failedSaves = 0;
  int savesAfterRestart = 0;
  MessageCapture capture;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point backAt{};
  for (uint64_t version = 1;; ++version) {
    const auto now = std::chrono::steady_clock::now();
    if (!restarter.joinable() && now - start > std::chrono::milliseconds(500)) {
      restarter = std::thread([&] {
        restartOk = server.Restart();
        restarted = true;
      });
    }
    if (restarted.load() && backAt == std::chrono::steady_clock::time_point{}) {
      backAt = now;
    }
    if (backAt != std::chrono::steady_clock::time_point{} &&
        (savesAfterRestart >= 50 || now - backAt > std::chrono::seconds(10))) {
      break;
    }
    const int64_t id = static_cast<int64_t>(version % kRecords);
    const std::string payload = MakePayload(id, 1, version, version % 3000);
    capture.Clear();
    SeftaStatus status = SeftaSaveById(db, payload.data(),
                                       static_cast<uint32_t>(payload.size()),
                                       SEFTA_KIND_USER, id);
    if (status == SEFTA_OK) {
      acked[id] = version;
      if (backAt != std::chrono::steady_clock::time_point{}) {
        ++savesAfterRestart;
      }
    } else {
      EXPECT_EQ(status, SEFTA_REPOSITORY_FAILURE);
      // The failure's messages name the lost connection as the cause.
      bool named = false;
      for (const std::string& text : capture.texts()) {
        named = named || text.find("connection") != std::string::npos;
      }
      EXPECT_TRUE(named) << "save " << version << ": "
                         << testing::PrintToString(capture.texts());
      ++failedSaves;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  restarter.join();
  ASSERT_TRUE(restartOk.load()) << "pg_ctl restart failed";
  EXPECT_GE(savesAfterRestart, 50)
      << "the handle did not recover after the restart";

  for (int64_t id = 0; id < kRecords; ++id) {
    SCOPED_TRACE("record " + std::to_string(id));
    ASSERT_EQ(acked.count(id), 1u);
    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, id), SEFTA_OK);
    PayloadHeader header;
    EXPECT_TRUE(
        CheckPayload(static_cast<const char*>(buffer), size, id, &header));
    // A save that failed while its commit was in doubt may have landed too.
    EXPECT_GE(header.version, acked[id]) << "a save that returned 0 is lost";
    SeftaFree(buffer, size);
  }
  std::printf("saves that failed during the restart: %d\n", failedSaves);
}

// The server crashes (pg_ctl stop -m immediate: it ends without a word to
// its clients) and starts again while a handle is open. The first call
// afterwards finds the dead connection in the middle of its statement,
// reconnects and succeeds: it does not fail for the connection it found
// broken.
TEST_F(PgServerTest, TheFirstCallAfterACrashReconnectsAndSucceeds) {
  PrivateServer server;
  ASSERT_FALSE(server.uri().empty()) << "the private server did not start";
  DbHandle db = nullptr;
  ASSERT_EQ(SeftaOpenDb(server.uri().c_str(), 1, &db), SEFTA_OK);
  opened_.push_back(db);
  const std::string first = MakePayload(1, 1, 1, 100);
  ASSERT_EQ(SeftaSaveById(db, first.data(), static_cast<uint32_t>(first.size()),
                          SEFTA_KIND_USER, 1),
            SEFTA_OK);
  ASSERT_TRUE(server.Kill());
  ASSERT_TRUE(server.Restart()) << "the server did not start again";

  MessageCapture capture;
  const std::string second = MakePayload(1, 1, 2, 200);
  EXPECT_EQ(SeftaSaveById(db, second.data(),
                          static_cast<uint32_t>(second.size()),
                          SEFTA_KIND_USER, 1),
            SEFTA_OK)
      << testing::PrintToString(capture.texts());
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, 1), SEFTA_OK);
  PayloadHeader header{};
  EXPECT_TRUE(CheckPayload(static_cast<const char*>(buffer), size, 1, &header));
  EXPECT_EQ(header.version, 2u);
  SeftaFree(buffer, size);
}

}  // namespace

#endif  // SEFTA_HAVE_LIBPQ
