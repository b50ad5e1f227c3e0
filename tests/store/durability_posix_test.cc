// What a store must survive, with processes of its own (POSIX: fork, kill),
// on each backend: a writer killed at random moments, one that writes
// batches killed likewise, and several processes writing to one database at
// once.
//
// Children are forked while the parent holds no database open, so no
// connection crosses a fork, and they leave with _exit so that nothing of
// the parent's test runner runs twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sefta/debug.h"
#include "sefta/sefta.h"
#include "store/database.h"
#include "store/store_fixture.h"
#include "store/versioned_payload.h"

namespace {

class DurabilityTest : public BackendTest {};

INSTANTIATE_STORE_BACKENDS(DurabilityTest);

// In a child, failure messages go to stderr, where the test log shows them.
void ShowFailuresOnStderr() {
  SeftaSetMessageSink(
      [](void*, int, int levelA, int levelB, const char* text) {
        if (levelA == 9 && levelB == 5) {
          fprintf(stderr, "[child %d] %s\n", static_cast<int>(getpid()), text);
        }
      },
      nullptr);
}

// What the crash writer reports after each save that returned OK.
struct Ack {
  int64_t id;
  uint64_t version;
};

constexpr int64_t kCrashRecords = 8;

// The child of the crash test: saves records 0..7 in turn, each with a
// version above every earlier one, and acknowledges each completed save
// through the pipe, until it is killed.
[[noreturn]] void CrashWriter(const std::string& path, uint64_t firstVersion,
                              int ackFd) {
  ShowFailuresOnStderr();
  DbHandle db = nullptr;
  if (SeftaOpenDb(path.c_str(), 1, &db) != SEFTA_OK) _exit(2);
  std::mt19937 random(static_cast<uint32_t>(firstVersion));
  for (uint64_t version = firstVersion;; ++version) {
    const int64_t id = static_cast<int64_t>(version % kCrashRecords);
    // Sizes up to ~300 KB span many pages, so a kill lands inside a write.
    const uint32_t filler =
        random() % 4 == 0 ? random() % 300000 : random() % 2000;
    const std::string payload = MakePayload(id, 1, version, filler);
    if (SeftaSaveById(db, payload.data(), static_cast<uint32_t>(payload.size()),
                      SEFTA_KIND_USER, id) != SEFTA_OK) {
      _exit(3);
    }
    const Ack ack{id, version};
    if (write(ackFd, &ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) {
      _exit(4);
    }
  }
}

// Kills the writer at random moments, 20 times. After each kill the file
// passes SQLite's integrity check, and every record is a whole payload at
// least as new as the last save the writer saw complete.
TEST_P(DurabilityTest, WriterKilledAtRandomLosesNoCompletedSave) {
  const std::string path = PathOf();
  // The store exists before the first kill: a writer killed before its
  // open had made the store (a loaded machine) leaves nothing to check.
  {
    DbHandle db = nullptr;
    ASSERT_EQ(SeftaOpenDb(path.c_str(), SEFTA_OPEN_READWRITE, &db), SEFTA_OK);
    ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
  }
  std::mt19937 random(20240601);
  std::map<int64_t, uint64_t> acked;
  uint64_t nextVersion = 1;
  int killsDuringWork = 0;

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint64_t firstVersion = nextVersion;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      CrashWriter(path, firstVersion, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 300));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) ++killsDuringWork;
    ASSERT_FALSE(WIFEXITED(status))
        << "the writer stopped by itself with " << WEXITSTATUS(status);

    Ack ack;
    while (read(fds[0], &ack, sizeof ack) == static_cast<ssize_t>(sizeof ack)) {
      acked[ack.id] = ack.version;
      nextVersion = std::max(nextVersion, ack.version + 1);
    }
    close(fds[0]);
    // The save in progress may have committed without its ack.
    nextVersion += kCrashRecords;

    ASSERT_EQ(StoreCheck(), "ok");
    DbHandle db = nullptr;
    ASSERT_EQ(SeftaOpenDb(path.c_str(), 1, &db), SEFTA_OK);
    for (int64_t id = 0; id < kCrashRecords; ++id) {
      void* buffer = nullptr;
      uint32_t size = 0;
      SeftaStatus loaded =
          SeftaLoadById(db, &buffer, &size, SEFTA_KIND_USER, id);
      if (acked.count(id) == 0 && loaded != SEFTA_OK) continue;  // never saved
      ASSERT_EQ(loaded, SEFTA_OK) << "record " << id << " was saved before";
      PayloadHeader header;
      EXPECT_TRUE(
          CheckPayload(static_cast<const char*>(buffer), size, id, &header))
          << "record " << id << " is torn";
      if (acked.count(id) != 0) {
        EXPECT_GE(header.version, acked[id])
            << "record " << id << " lost a save that had returned";
      }
      EXPECT_LT(header.version, nextVersion);
      SeftaFree(buffer, size);
    }
    ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
  }
  EXPECT_EQ(killsDuringWork, 20);
  EXPECT_FALSE(acked.empty()) << "the writer never completed a save";
}

constexpr int64_t kBatchRecords = 12;
// The record that the batches of even versions save and those of odd
// versions remove.
constexpr int64_t kBatchMarker = kBatchRecords;

// The child of the batch crash test: writes batches until it is killed,
// each of them version after version: every record 0..11 saved with the
// batch's version, and the marker saved (even versions) or removed (odd).
// Acknowledges each committed batch's version through the pipe.
[[noreturn]] void BatchWriter(const std::string& path, uint64_t firstVersion,
                              int ackFd) {
  ShowFailuresOnStderr();
  DbHandle db = nullptr;
  if (SeftaOpenDb(path.c_str(), SEFTA_OPEN_READWRITE, &db) != SEFTA_OK) {
    _exit(2);
  }
  std::mt19937 random(static_cast<uint32_t>(firstVersion));
  for (uint64_t version = firstVersion;; ++version) {
    if (SeftaBeginBatch(db) != SEFTA_OK) _exit(3);
    for (int64_t id = 0; id < kBatchRecords; ++id) {
      const uint32_t filler =
          random() % 8 == 0 ? random() % 100000 : random() % 3000;
      const std::string payload = MakePayload(id, 1, version, filler);
      if (SeftaSaveById(db, payload.data(),
                        static_cast<uint32_t>(payload.size()),
                        SEFTA_KIND_USER, id) != SEFTA_OK) {
        _exit(4);
      }
    }
    if (version % 2 == 0) {
      const std::string marker = MakePayload(kBatchMarker, 1, version, 10);
      if (SeftaSaveById(db, marker.data(),
                        static_cast<uint32_t>(marker.size()), SEFTA_KIND_USER,
                        kBatchMarker) != SEFTA_OK) {
        _exit(5);
      }
    } else {
      void* data = nullptr;
      uint32_t size = 0;
      const SeftaStatus found =
          SeftaTryLoadById(db, &data, &size, SEFTA_KIND_USER, kBatchMarker);
      SeftaFree(data, size);
      if (found == SEFTA_OK &&
          SeftaDeleteById(db, nullptr, 0, SEFTA_KIND_USER, kBatchMarker, 0) !=
              SEFTA_OK) {
        _exit(6);
      }
      if (found != SEFTA_OK && found != SEFTA_NOT_FOUND) _exit(7);
    }
    if (SeftaCommitBatch(db) != SEFTA_OK) _exit(8);
    if (write(ackFd, &version, sizeof version) !=
        static_cast<ssize_t>(sizeof version)) {
      _exit(9);
    }
  }
}

// Kills the batch writer at random moments. After each kill the store is
// sound and holds one whole batch: every record of the same version, at
// least that of the last batch acknowledged, with the marker there exactly
// when that version is even; or, before the first commit, nothing.
TEST_P(DurabilityTest, BatchWriterKilledAtRandomLeavesWholeBatches) {
  const std::string path = PathOf();
  // The store exists before the first kill: a writer killed before its
  // open had made the store (a loaded machine) leaves nothing to check.
  {
    DbHandle db = nullptr;
    ASSERT_EQ(SeftaOpenDb(path.c_str(), SEFTA_OPEN_READWRITE, &db), SEFTA_OK);
    ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
  }
  std::mt19937 random(20240917);
  uint64_t acked = 0;
  uint64_t nextVersion = 1;
  int roundsWithABatch = 0;

  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint64_t firstVersion = nextVersion;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      BatchWriter(path, firstVersion, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 300));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFEXITED(status))
        << "the writer stopped by itself with " << WEXITSTATUS(status);
    uint64_t version = 0;
    while (read(fds[0], &version, sizeof version) ==
           static_cast<ssize_t>(sizeof version)) {
      acked = std::max(acked, version);
    }
    close(fds[0]);
    // The batch in progress may have committed without its ack.
    nextVersion = std::max(nextVersion, acked + 1) + 1;

    ASSERT_EQ(StoreCheck(), "ok");
    // What the store holds: each record's version, 0 for a record that is
    // not there. A writer killed while its COMMIT was on the way to a
    // server leaves that commit to the server, which may make it visible a
    // moment after the writer is gone; so the records are read until two
    // reads in a row agree, and that settled state is what is checked.
    auto readStore = [&](std::vector<uint64_t>* stored) {
      stored->assign(kBatchRecords + 1, 0);
      DbHandle db = nullptr;
      ASSERT_EQ(SeftaOpenDb(path.c_str(), SEFTA_OPEN_READONLY, &db), SEFTA_OK);
      for (int64_t id = 0; id <= kBatchRecords; ++id) {
        void* buffer = nullptr;
        uint32_t size = 0;
        const SeftaStatus loaded =
            SeftaTryLoadById(db, &buffer, &size, SEFTA_KIND_USER, id);
        if (loaded == SEFTA_NOT_FOUND) continue;
        ASSERT_EQ(loaded, SEFTA_OK) << "record " << id;
        PayloadHeader header;
        EXPECT_TRUE(
            CheckPayload(static_cast<const char*>(buffer), size, id, &header))
            << "record " << id << " is torn";
        SeftaFree(buffer, size);
        (*stored)[id] = header.version;
      }
      ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
    };
    std::vector<uint64_t> stored;
    ASSERT_NO_FATAL_FAILURE(readStore(&stored));
    for (int tries = 0; tries < 100; ++tries) {
      std::vector<uint64_t> again;
      ASSERT_NO_FATAL_FAILURE(readStore(&again));
      if (again == stored) break;
      stored = std::move(again);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<uint64_t> versions;
    for (int64_t id = 0; id < kBatchRecords; ++id) {
      if (stored[id] != 0) versions.push_back(stored[id]);
    }
    const bool markerFound = stored[kBatchMarker] != 0;
    if (markerFound) {
      EXPECT_EQ(stored[kBatchMarker], versions.empty() ? 0 : versions.front())
          << "the marker of another batch";
    }
    if (versions.empty()) {
      EXPECT_EQ(acked, 0u) << "an acknowledged batch is gone";
      continue;
    }
    ++roundsWithABatch;
    ASSERT_EQ(versions.size(), static_cast<size_t>(kBatchRecords))
        << "part of a batch";
    for (uint64_t seen : versions) {
      EXPECT_EQ(seen, versions.front()) << "records of different batches";
    }
    EXPECT_GE(versions.front(), acked) << "an acknowledged batch was lost";
    EXPECT_LT(versions.front(), nextVersion);
    EXPECT_EQ(markerFound, versions.front() % 2 == 0)
        << "the marker's save or removal is not of the batch";
  }
  EXPECT_GT(roundsWithABatch, 0) << "the writer never committed a batch";
}

// The child of the process test: saves and loads records of its own and of
// ids all children share until the time is up; exits with the number of
// calls that failed.
[[noreturn]] void SharedWriter(const std::string& path, int writer, int startFd,
                               std::chrono::steady_clock::time_point end) {
  char go = 0;
  if (read(startFd, &go, 1) < 0) _exit(100);  // all start at once
  ShowFailuresOnStderr();
  DbHandle db = nullptr;
  if (SeftaOpenDb(path.c_str(), 1, &db) != SEFTA_OK) _exit(101);
  int failures = 0;
  uint64_t version = 0;
  std::mt19937 random(static_cast<uint32_t>(writer) + 1u);
  while (std::chrono::steady_clock::now() < end) {
    const int64_t id = random() % 2 == 0 ? writer * 1000 + random() % 5
                                         : static_cast<int64_t>(random() % 3);
    const std::string payload = MakePayload(id, static_cast<uint32_t>(writer),
                                            ++version, random() % 5000);
    if (SeftaSaveById(db, payload.data(), static_cast<uint32_t>(payload.size()),
                      SEFTA_KIND_GROUP, id) != SEFTA_OK) {
      ++failures;
    }
    void* buffer = nullptr;
    uint32_t size = 0;
    PayloadHeader header;
    if (SeftaLoadById(db, &buffer, &size, SEFTA_KIND_GROUP, id) != SEFTA_OK ||
        !CheckPayload(static_cast<const char*>(buffer), size, id, &header)) {
      ++failures;
    }
    SeftaFree(buffer, size);
  }
  if (SeftaCloseDb(db, 0) != SEFTA_OK) ++failures;
  _exit(failures > 99 ? 99 : failures);
}

// Four processes open one new database file at the same moment and write to
// it for two seconds: none of them sees a failure because of the others.
TEST_P(DurabilityTest, FourProcessesWriteOneFileAtOnce) {
  const std::string path = PathOf();
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<pid_t> children;
  for (int writer = 1; writer <= 4; ++writer) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(start[1]);
      SharedWriter(path, writer, start[0], end);
    }
    children.push_back(child);
  }
  close(start[0]);
  close(start[1]);  // every child's read returns: go

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (pid_t child : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "writer " << child << " hung";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "writer " << child << " crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls in writer " << child;
  }

  EXPECT_EQ(StoreCheck(), "ok");
  EXPECT_GT(std::stoi(CountRows("objects")), 4);
}

}  // namespace
