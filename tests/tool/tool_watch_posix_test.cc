// End-to-end tests of `sefta watch`: the changes it prints, as text and as
// JSON lines, on a database file and on a server; how --count, --timeout
// and --since end and begin it; and a watch that runs while other commands
// change the store, ended by SIGTERM and SIGINT. Every watch here is bound
// by --timeout, or killed by the test after a bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sefta/sefta.h"
#include "store/pg_test_server.h"
#include "tool/tool_fixture.h"

namespace sefta_tool_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Kills and reaps a background watch that the test has not reaped itself,
// so that a failed assertion leaves no process behind.
struct WatchGuard {
  pid_t pid;
  ~WatchGuard() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

class ToolWatchTest : public ToolTest {
 protected:
  // A watch running in the background, its output in files of the test's
  // folder.
  pid_t StartWatch(const std::vector<std::string>& args) {
    std::string command = "exec " + ToolCommand() + " watch";
    for (const std::string& arg : args) command += " " + Quote(arg);
    command += " >watch.out 2>watch.err";
    const std::string folder = dir_.string();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(folder.c_str()) != 0) _exit(127);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // Waits until `file` of the folder holds `text`, at most 20 s.
  bool WaitForText(const std::string& file, const std::string& text) {
    const auto deadline = steady_clock::now() + milliseconds(20000);
    while (steady_clock::now() < deadline) {
      if (ReadFile(dir_ / file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // The exit code of the watch, which is killed when it has not ended
  // within 20 s (-1 then).
  static int Reap(pid_t pid) {
    const auto deadline = steady_clock::now() + milliseconds(20000);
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

  // The changes that --since 0 reports of a store where user 1 was saved,
  // group -2 saved, and user 1 deleted, on `db`.
  void ExpectTheThreeChanges(const std::string& db) {
    Ok({"set", "--db", db, "--user", "1", "--property", "A=1"});
    Ok({"set", "--db", db, "--group", "-2", "--property", "B=1"});
    Ok({"delete", "--db", db, "--user", "1"});

    const std::string json =
        Ok({"watch", "--db", db, "--all", "--json", "--since", "0", "--count",
            "2", "--timeout", "20"});
    const std::vector<std::string> lines = Lines(json);
    ASSERT_EQ(lines.size(), 2u) << json;
    const nlohmann::json group = nlohmann::json::parse(lines[0]);
    const nlohmann::json user = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(group["kind"], "group");
    EXPECT_EQ(group["id"], -2);
    EXPECT_EQ(group["deleted"], false);
    EXPECT_EQ(user["kind"], "user");
    EXPECT_EQ(user["id"], 1);
    EXPECT_EQ(user["deleted"], true) << "each record once, its last change";
    EXPECT_LT(group["version"].get<int64_t>(), user["version"].get<int64_t>());

    const std::string text = Ok({"watch", "--db", db, "--user", "1", "--since",
                                 "0", "--count", "1", "--timeout", "20"});
    EXPECT_EQ(text, "user 1 deleted (version " +
                        std::to_string(user["version"].get<int64_t>()) +
                        ")\n");
    // After the last version nothing is left: the timeout ends the watch.
    const Result quiet =
        Run({"watch", "--db", db, "--all", "--since",
             std::to_string(user["version"].get<int64_t>()), "--timeout", "1"});
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
  }
};

TEST_F(ToolWatchTest, PrintsTheChangesSinceAVersionOfAFile) {
  ExpectTheThreeChanges("app.db");
}

TEST_F(ToolWatchTest, PrintsTheChangesSinceAVersionOfAServer) {
  if (PgTestUri().empty()) GTEST_SKIP() << kPgSkipReason;
  if (Emulator() != nullptr) {
    GTEST_SKIP() << "a Windows build has no PostgreSQL backend";
  }
  PgSchema schema;
  ExpectTheThreeChanges(schema.uri());
}

TEST_F(ToolWatchTest, WrongLinesAndUnmetCountsFail) {
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "A=1"});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {{"--db", "app.db", "--all", "--user", "1"}, 2,
       "give --all or one of --user, --group, --slp-group"},
      {{"--db", "app.db"}, 2,
       "give exactly one of --user ID, --group ID, --slp-group ID"},
      {{"--db", "app.db", "--all", "--count", "0"}, 2,
       "--count must be at least 1"},
      {{"--db", "app.db", "--all", "--since", "-1"}, 2,
       "--since must not be negative"},
      {{"--db", "missing.db", "--all", "--timeout", "1"}, 1, "missing.db"},
      {{"--db", "app.db", "--user", "1", "--count", "1", "--timeout", "1"}, 1,
       "0 of the 1 changes of user 1 came within --timeout 1 s"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"watch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Run(args);
    EXPECT_EQ(result.code, c.code) << args.back() << ": " << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

// A watch that begins before the changes prints each as it comes, and a
// signal ends it cleanly: exit code 0, every line written.
TEST_F(ToolWatchTest, ALiveWatchPrintsEachChangeAndEndsOnASignal) {
  SEFTA_SKIP_UNDER_EMULATOR();
  Ok({"set", "--db", "app.db", "--user", "7", "--property", "A=1"});
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    std::filesystem::remove(dir_ / "watch.out");
    std::filesystem::remove(dir_ / "watch.err");
    const pid_t watch = StartWatch({"--db", "app.db", "--user", "7"});
    ASSERT_GT(watch, 0);
    WatchGuard guard{watch};
    ASSERT_TRUE(WaitForText("watch.err", "watching user 7 in app.db"))
        << ReadFile(dir_ / "watch.err");
    Ok({"set", "--db", "app.db", "--user", "7", "--property",
        "A=" + std::to_string(signal)});
    Ok({"set", "--db", "app.db", "--user", "8", "--property", "B=1"});
    ASSERT_TRUE(WaitForText("watch.out", "user 7 saved (version "))
        << ReadFile(dir_ / "watch.err");
    Ok({"delete", "--db", "app.db", "--user", "7"});
    ASSERT_TRUE(WaitForText("watch.out", "user 7 deleted (version "));
    kill(watch, signal);
    EXPECT_EQ(Reap(watch), 0) << ReadFile(dir_ / "watch.err");
    guard.pid = 0;
    const std::vector<std::string> lines = Lines(ReadFile(dir_ / "watch.out"));
    ASSERT_EQ(lines.size(), 2u) << "user 8 is not watched";
    Ok({"set", "--db", "app.db", "--user", "7", "--property", "A=1"});
  }
}

}  // namespace
}  // namespace sefta_tool_test
