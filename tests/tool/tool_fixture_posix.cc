/*
 * Implements the end-to-end test fixture for POSIX: it starts the command under test, collects its
 * exit code and output, and reads or plants raw records through the library. Run() builds one
 * shell line and keeps the standard streams in hidden files of the test's folder, while RunTool()
 * forks, prepares the child by hand and execs the program. Both return a Result whose code stays
 * -1 when the awaited process did not exit normally. SetUp() has to fill dir_ first, because the
 * runs start in that folder and Path() builds on it.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tool/tool_fixture.h"

namespace sefta_tool_test {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A single quote cannot stand inside single quotes, so each one closes the text, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. Other characters, spaces and dollar signs
// included, pass through the shell unchanged.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

const char* Emulator() { return std::getenv("SEFTA_TOOL_EMULATOR"); }

namespace {

std::string ToolPath() {
  const char* tool = std::getenv("SEFTA_TOOL");
  return tool != nullptr ? tool : SEFTA_TOOL_PATH;
}

// Reads everything the other side writes, until it is closed.
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end, or EIO once the terminal's other side is closed
    }
  }
  return text;
}

// A pseudo-terminal that passes bytes as they are (no "\n" to "\r\n").
bool OpenRawTerminal(int& master, int& slave) {
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  termios settings;
  if (tcgetattr(slave, &settings) == 0) {
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &settings);
  }
  return true;
}

std::string WithoutCarriageReturns(const std::string& text) {
  std::string lines;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a carriage return directly before a newline is dropped, so "a\r\nb\r" becomes "a\nb\r"
    // and a lone one stays visible to the test.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i];
  }
  return lines;
}

}  // namespace

std::string ToolCommand() {
  std::string command = Quote(ToolPath());
  if (Emulator() != nullptr) command = Quote(Emulator()) + " " + command;
  return command;
}

void ToolTest::SetUp() {
  std::random_device random;
  dir_ = fs::temp_directory_path() /
         ("sefta_tool_" + std::to_string(random()) + std::to_string(random()));
  fs::create_directories(dir_);
  // Readable by other users (nobody), writable by the owner only.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

void ToolTest::TearDown() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

Result ToolTest::Run(const std::vector<std::string>& args,
                     const std::string& input) {
  // The cd makes relative names such as app.db land in the test's folder, and && keeps the command
  // from running elsewhere if the cd fails.
  std::string command = "cd " + Quote(dir_.string()) + " && " + ToolCommand();
  for (const std::string& arg : args) command += " " + Quote(arg);
  std::ofstream(dir_ / ".stdin", std::ios::binary) << input;
  command += " <" + Quote(Path(".stdin")) + " >" + Quote(Path(".stdout")) +
             " 2>" + Quote(Path(".stderr"));
  const int status = std::system(command.c_str());
  Result result;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(dir_ / ".stdout");
  result.err = ReadFile(dir_ / ".stderr");
  if (Emulator() != nullptr) {
    // A Windows console program ends its lines with "\r\n" in text mode;
    // the tests look at what the lines say.
    result.out = WithoutCarriageReturns(result.out);
    result.err = WithoutCarriageReturns(result.err);
  }
  // Files() lists the whole folder, so the stream files have to be gone before a test calls it.
  fs::remove(dir_ / ".stdin");
  fs::remove(dir_ / ".stdout");
  fs::remove(dir_ / ".stderr");
  return result;
}

std::string ToolTest::Ok(const std::vector<std::string>& args,
                         const std::string& input) {
  const Result result = Run(args, input);
  EXPECT_EQ(result.code, 0) << result.err;
  return result.out;
}

Result ToolTest::RunTool(const std::vector<std::string>& args,
                         const RunOptions& options) {
  Result result;
  // The standard streams live in a folder of their own, outside the test's
  // folder, so that a command run as another user can write them and the
  // test's folder lists only what the command made.
  const fs::path io = dir_.string() + ".io";
  fs::create_directories(io);
  fs::permissions(io, fs::perms::all);
  const fs::path in = io / "stdin", out = io / "stdout", err = io / "stderr";
  std::ofstream(in, std::ios::binary) << options.input;
  // Both files must exist before the fork: the child opens them with O_WRONLY and no O_CREAT,
  // possibly as nobody, which is also why they are opened to all users.
  std::ofstream(out).close();
  std::ofstream(err).close();
  fs::permissions(out, fs::perms::all);
  fs::permissions(err, fs::perms::all);

  int master = -1, slave = -1;
  const bool terminal = options.terminal || options.stderrTerminal;
  if (terminal && !OpenRawTerminal(master, slave)) {
    ADD_FAILURE() << "no pseudo-terminal";
    return result;
  }
  uid_t nobodyUid = 0;
  gid_t nobodyGid = 0;
  if (options.asNobody) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
      ADD_FAILURE() << "no user nobody";
      return result;
    }
    nobodyUid = nobody->pw_uid;
    nobodyGid = nobody->pw_gid;
  }
  std::vector<std::string> argvText = {ToolPath()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argvText, which must not change from here until the exec. Building the
  // list before the fork spares the child any allocation.
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // putenv() keeps the pointer it is given instead of copying the text, so the child needs
  // writable strings that live until execv().
  std::vector<std::string> environmentText = options.environment;

  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on, then exec.
    if (terminal) {
      // A process can take a controlling terminal only as the leader of a session that has none,
      // so setsid() has to come before the ioctl.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
    }
    const int input = open(in.c_str(), O_RDONLY);
    const int output =
        options.outputFull
            ? open("/dev/full", O_WRONLY)
            : (options.terminal ? slave : open(out.c_str(), O_WRONLY));
    const int errors = terminal ? slave : open(err.c_str(), O_WRONLY);
    dup2(input, 0);
    dup2(output, 1);
    dup2(errors, 2);
    if (master >= 0) close(master);
    // The codes 125, 126 and 127 tell a failed change of user, a failed chdir and a failed exec
    // apart in Result::code.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    umask(options.umaskOpen ? 0 : 022);
    if (options.asNobody) {
      // The groups go first and the user last: after setuid() the process is no longer root and
      // could not change its groups any more.
      if (setgroups(0, nullptr) != 0 || setgid(nobodyGid) != 0 ||
          setuid(nobodyUid) != 0) {
        _exit(125);
      }
    }
    for (std::string& variable : environmentText) putenv(variable.data());
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string shown;
  if (terminal) {
    // The parent's copy of the slave side has to be closed, or the terminal would still count as
    // open after the child's exit and Drain() would never return.
    close(slave);
    // Reading comes before waitpid(): a child that writes more than the terminal buffers blocks
    // until someone reads, and would then never exit.
    shown = Drain(master);
    close(master);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = options.terminal ? shown : ReadFile(out);
  result.err = terminal ? shown : ReadFile(err);
  if (options.terminal) result.err.clear();
  std::error_code ignored;
  fs::remove_all(io, ignored);
  return result;
}

std::vector<std::string> ToolTest::RawRecords(const std::string& db) {
  DbHandle handle = nullptr;
  EXPECT_EQ(SeftaOpenDb(db.c_str(), 2, &handle), SEFTA_OK);
  struct Entry {
    RecordKind kind;
    int64_t id;
    uint32_t size;
  };
  std::vector<Entry> entries;
  // The lambda captures nothing, so it converts to a plain function pointer; the list travels
  // through the context argument. The records are loaded only after the walk has ended.
  auto collect = [](void* context, RecordKind kind, int64_t id, uint32_t size) {
    static_cast<std::vector<Entry>*>(context)->push_back(Entry{kind, id, size});
    return 0;
  };
  EXPECT_EQ(SeftaForEachRecord(handle, collect, &entries), SEFTA_OK);
  std::vector<std::string> records;
  for (const auto& [kind, id, stored] : entries) {
    if (stored <= 1) {  // an empty collection, which SeftaLoadById refuses
      records.push_back(std::to_string(kind) + ":" + std::to_string(id) +
                        ": size " + std::to_string(stored));
      continue;
    }
    void* data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(SeftaLoadById(handle, &data, &size, kind, id), SEFTA_OK);
    records.push_back(std::to_string(kind) + ":" + std::to_string(id) + ":" +
                      std::string(static_cast<char*>(data), size));
    SeftaFree(data, size);
  }
  SeftaCloseDb(handle, 0);
  return records;
}

void ToolTest::SaveRaw(const std::string& db, RecordKind kind, int64_t id,
                       const std::string& bytes) {
  DbHandle handle = nullptr;
  ASSERT_EQ(SeftaOpenDb(db.c_str(), 1, &handle), SEFTA_OK);
  EXPECT_EQ(SeftaSaveById(handle, bytes.data(),
                          static_cast<uint32_t>(bytes.size()), kind, id),
            SEFTA_OK);
  EXPECT_EQ(SeftaCloseDb(handle, 0), SEFTA_OK);
}

std::vector<std::string> ToolTest::Files() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, and tests need a stable one to compare against.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace sefta_tool_test
