// Following a record across processes, as sefta.h tells a host to: read
// the record's version, load it, wait for a version above it, load again.
// The changes come from a child process (this program, run with the Child
// test below and the store in its environment), on both backends: none is
// missed, neither one made between the version's read and the load nor
// the last of a stream of saves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sefta/sefta.h"
#include "store/store_fixture.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int64_t kUser = 4711;

// The text of save `n` of the child.
std::string Value(int n) { return "value " + std::to_string(n); }

// The record's bytes, or "" when it is missing.
std::string Load(DbHandle db) {
  void* data = nullptr;
  uint32_t size = 0;
  const SeftaStatus status =
      SeftaTryLoadById(db, &data, &size, SEFTA_KIND_USER, kUser);
  if (status == SEFTA_NOT_FOUND) return "";
  EXPECT_EQ(status, SEFTA_OK);
  std::string bytes(static_cast<const char*>(data), size);
  SeftaFree(data, size);
  return bytes;
}

// Starts this program as the child that saves values first..last of the
// record into `store`, `pauseMs` apart; its process id.
pid_t StartSaver(const std::string& store, int first, int last, int pauseMs) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.push_back("SEFTA_SAVER_STORE=" + store);
  env.push_back("SEFTA_SAVER_VALUES=" + std::to_string(first) + " " +
                std::to_string(last) + " " + std::to_string(pauseMs));
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=RecordChangesProcessTest.ChildSaver";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // The child's report goes nowhere; its exit code tells.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv,
                        envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child, at most `bound`; its exit code, or -1.
int Reap(pid_t pid, milliseconds bound = milliseconds(60000)) {
  const auto deadline = steady_clock::now() + bound;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Run as a child process by the tests below: saves the record with the
// values its environment names.
TEST(RecordChangesProcessTest, ChildSaver) {
  const char* store = std::getenv("SEFTA_SAVER_STORE");
  const char* values = std::getenv("SEFTA_SAVER_VALUES");
  if (store == nullptr || values == nullptr) {
    GTEST_SKIP() << "runs only as the child of the tests below";
  }
  int first = 0, last = 0, pauseMs = 0;
  ASSERT_EQ(std::sscanf(values, "%d %d %d", &first, &last, &pauseMs), 3);
  DbHandle db = nullptr;
  ASSERT_EQ(SeftaOpenDb(store, SEFTA_OPEN_READWRITE, &db), SEFTA_OK);
  for (int n = first; n <= last; ++n) {
    const std::string value = Value(n);
    ASSERT_EQ(SeftaSaveById(db, value.data(),
                            static_cast<uint32_t>(value.size()),
                            SEFTA_KIND_USER, kUser),
              SEFTA_OK);
    std::this_thread::sleep_for(milliseconds(pauseMs));
  }
  ASSERT_EQ(SeftaCloseDb(db, 0), SEFTA_OK);
}

class RecordChangesProcessTest : public BackendTest {};

INSTANTIATE_STORE_BACKENDS(RecordChangesProcessTest);

// A change that another process makes after the version was read but
// before the load is reported by the wait, though the load shows it
// already: the host loads once more, but misses nothing.
TEST_P(RecordChangesProcessTest, AChangeBetweenTheVersionAndTheLoadIsReported) {
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  int64_t version = -1;
  ASSERT_EQ(SeftaGetRecordVersion(db, SEFTA_KIND_USER, kUser, &version),
            SEFTA_OK);
  ASSERT_EQ(Reap(StartSaver(PathOf(), 1, 1, 0)), 0);
  EXPECT_EQ(Load(db), Value(1));
  SeftaChange change{};
  ASSERT_EQ(SeftaWaitForRecordChange(db, SEFTA_KIND_USER, kUser, version, 0,
                                     &change),
            SEFTA_OK)
      << "the change came before the wait, and is still reported";
  EXPECT_GT(change.version, version);
  EXPECT_EQ(SeftaWaitForRecordChange(db, SEFTA_KIND_USER, kUser,
                                     change.version, 100, &change),
            SEFTA_NOT_FOUND)
      << "and only once";
}

// A host that follows the record while another process saves it again and
// again sees the values in their order, and always ends at the last one.
TEST_P(RecordChangesProcessTest, AHostFollowingARecordEndsAtItsLastChange) {
  DbHandle db = Open();
  ASSERT_NE(db, nullptr);
  constexpr int kSaves = 25;
  int64_t version = -1;
  ASSERT_EQ(SeftaGetRecordVersion(db, SEFTA_KIND_USER, kUser, &version),
            SEFTA_OK);
  std::string value = Load(db);
  EXPECT_EQ(value, "");
  const pid_t saver = StartSaver(PathOf(), 1, kSaves, 3);
  std::vector<std::string> seen;
  const auto deadline = steady_clock::now() + milliseconds(30000);
  while (value != Value(kSaves) && steady_clock::now() < deadline) {
    SeftaChange change{};
    const SeftaStatus status = SeftaWaitForRecordChange(
        db, SEFTA_KIND_USER, kUser, version, 10000, &change);
    ASSERT_EQ(status, SEFTA_OK) << "no change came, after " << value;
    ASSERT_GT(change.version, version);
    version = change.version;
    value = Load(db);
    seen.push_back(value);
  }
  EXPECT_EQ(Reap(saver), 0);
  ASSERT_EQ(value, Value(kSaves));
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(std::stoi(seen[i - 1].substr(6)), std::stoi(seen[i].substr(6)))
        << "values in the order they were saved";
  }
  SeftaChange change{};
  EXPECT_EQ(SeftaWaitForRecordChange(db, SEFTA_KIND_USER, kUser, version, 100,
                                     &change),
            SEFTA_NOT_FOUND)
      << "the last change was reported, and nothing after it";
}

}  // namespace
