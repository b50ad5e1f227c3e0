// End-to-end tests of `sefta` against the system as users meet it: files it
// may not read or write (as the user nobody), a database locked by another
// program, a full disk, output that cannot be written, a terminal, and the
// mode of the files it makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/pg_private_server.h"
#include "tool/tool_fixture.h"

namespace {

namespace fs = std::filesystem;
using sefta_tool_test::Quote;
using sefta_tool_test::ReadFile;
using sefta_tool_test::Result;
using sefta_tool_test::RunOptions;
using sefta_tool_test::ToolCommand;
using sefta_tool_test::ToolTest;
using ::testing::HasSubstr;
using ::testing::Not;

RunOptions AsNobody() {
  RunOptions options;
  options.asNobody = true;
  return options;
}

// Columns a terminal gives the text, for the few wide characters used here.
size_t Columns(const std::string& text) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80   ? 1
                          : lead < 0xE0 ? 2
                          : lead < 0xF0 ? 3
                                        : 4;
    columns += length >= 3 ? 2 : 1;  // the CJK and emoji of the test
    i += length;
  }
  return columns;
}

struct CauseCase {
  const char* what;
  std::vector<std::string> args;
  bool asNobody;
  std::vector<const char*> said;  // on standard error, in this order
};

// An open or save that fails says what happened in the command's words,
// after the library's own messages, without --verbose.
TEST_F(ToolTest, FailuresSayTheirCause) {
  SEFTA_SKIP_UNDER_EMULATOR();
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "A=1"});
  fs::create_directory(dir_ / "folder.db");
  std::ofstream(dir_ / "text.db") << "this is not a database file\n";
  {
    const std::string store = ReadFile(dir_ / "app.db");
    std::ofstream(dir_ / "cut.db", std::ios::binary) << store.substr(0, 3000);
  }
  fs::copy_file(dir_ / "app.db", dir_ / "shared.db");
  fs::permissions(dir_ / "shared.db",
                  fs::perms::owner_read | fs::perms::owner_write |
                      fs::perms::group_read | fs::perms::others_read);
  const std::vector<CauseCase> cases = {
      {"a folder",
       {"list", "--db", "folder.db"},
       false,
       {"sefta: cannot open the database folder.db: it is a folder, not a "
        "database file\n"}},
      {"a text file",
       {"show", "--db", "text.db", "--user", "1"},
       false,
       {"sefta: library: SeftaOpenDb OBR Error the store does not open: ",
        "file is not a database (SQLite code 26)\n",
        "sefta: cannot open the database text.db: it is not a database file "
        "(or it is truncated or damaged) (status 6)\n"}},
      {"a truncated file",
       {"export", "--db", "cut.db"},
       false,
       {"sefta: library: ",
        "sefta: cannot open the database cut.db: the file "
        "is damaged (status 6)\n"}},
      {"a file of another user",
       {"list", "--db", "app.db"},
       true,
       {"sefta: cannot open the database app.db: you may not read the file\n"}},
      {"a read-only file",
       {"set", "--db", "shared.db", "--user", "1", "--property", "B=2"},
       true,
       {"sefta: cannot open the database shared.db: the file is read-only for "
        "you, and this command changes it\n"}},
      {"a server that does not answer",
       {"list", "--db", "postgresql://bob:s3cret@127.0.0.1:1/app"},
       false,
       {"sefta: library: SeftaOpenDb OBR Error",
        "sefta: cannot open the database "
        "postgresql://bob:***@127.0.0.1:1/app: the server cannot be reached "
        "(status 6)\n"}},
  };
  for (const CauseCase& item : cases) {
    SCOPED_TRACE(item.what);
    const Result result =
        item.asNobody ? RunTool(item.args, AsNobody()) : Run(item.args);
    EXPECT_EQ(result.code, 1);
    size_t at = 0;
    for (const char* part : item.said) {
      const size_t found = result.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << "\nin:\n" << result.err;
      if (found != std::string::npos) at = found;
    }
    EXPECT_THAT(result.err, Not(HasSubstr("missing or empty record")));
    EXPECT_THAT(result.err, Not(HasSubstr("s3cret")));
    EXPECT_EQ(result.err.back(), '\n');
  }
  // Nothing of that was changed.
  EXPECT_THAT(
      Ok({"get", "--db", "shared.db", "--user", "1", "--property", "A"}),
      "1\n");
}

// Another program that holds the write lock longer than the library waits.
TEST_F(ToolTest, ALockHeldTooLongIsNamed) {
  SEFTA_SKIP_UNDER_EMULATOR();
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no sqlite3 to hold the lock";
  }
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "A=1"});
  int toSqlite[2], fromSqlite[2];
  ASSERT_EQ(pipe(toSqlite), 0);
  ASSERT_EQ(pipe(fromSqlite), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    dup2(toSqlite[0], 0);
    dup2(fromSqlite[1], 1);
    close(toSqlite[1]);
    close(fromSqlite[0]);
    execlp("sqlite3", "sqlite3", Path("app.db").c_str(), nullptr);
    _exit(127);
  }
  close(toSqlite[0]);
  close(fromSqlite[1]);
  const std::string begin = "BEGIN EXCLUSIVE;\nSELECT 'locked';\n";
  ASSERT_EQ(write(toSqlite[1], begin.data(), begin.size()),
            static_cast<ssize_t>(begin.size()));
  std::string answer;
  char buffer[64];
  while (answer.find("locked") == std::string::npos) {
    const ssize_t got = read(fromSqlite[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0) << "sqlite3 did not take the lock";
    answer.append(buffer, static_cast<size_t>(got));
  }
  const Result result =
      Run({"set", "--db", "app.db", "--user", "1", "--property", "B=2"});
  close(toSqlite[1]);  // sqlite3 ends, and with it the lock
  close(fromSqlite[0]);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_EQ(result.code, 1);
  EXPECT_THAT(result.err, HasSubstr("(SQLite code 5)"));
  EXPECT_THAT(result.err,
              HasSubstr("sefta: cannot open the database app.db: another "
                        "program holds the database's lock and did not "
                        "release it in time; try again when it has finished"));
  EXPECT_EQ(
      Run({"get", "--db", "app.db", "--user", "1", "--property", "B"}).code, 1);
}

// A save on a full disk, in a file system of its own (a small tmpfs in a
// mount namespace of the test's own, which needs root).
TEST_F(ToolTest, AFullDiskIsNamed) {
  SEFTA_SKIP_UNDER_EMULATOR();
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mount namespace here (unshare -m needs root)";
  }
  fs::create_directory(dir_ / "full");
  const std::string tool = ToolCommand();
  const std::string big(30000, 'x');
  const std::string script =
      "mount -t tmpfs -o size=256k tmpfs full && cd full && " + tool +
      " -q set --db app.db --user 1 --property A=1 && "
      "dd if=/dev/zero of=filler bs=1k count=180 2>/dev/null; " +
      tool + " set --db app.db --user 1 --property B=bstr:" + big +
      " 2>../err.txt; echo $? >../code.txt; " + tool +
      " get --db app.db --user 1 --property A >../kept.txt";
  const std::string command =
      "cd " + Quote(dir_.string()) + " && unshare -m sh -c " + Quote(script);
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadFile(dir_ / "code.txt"), "1\n");
  const std::string err = ReadFile(dir_ / "err.txt");
  EXPECT_THAT(err, HasSubstr("(SQLite code 13)"));
  EXPECT_THAT(err, HasSubstr("sefta: cannot save user 1 in app.db: the disk "
                             "is full (status 6)\n"));
  EXPECT_EQ(ReadFile(dir_ / "kept.txt"), "1\n");
}

#if SEFTA_HAVE_LIBPQ

// A server that asks for a password: a wrong one is named as a refused
// login and never shown; PGPASSWORD gives the right one without putting it
// on the command line.
TEST_F(ToolTest, AWrongPasswordIsNamedAndPgPasswordWorks) {
  SEFTA_SKIP_UNDER_EMULATOR();
  PrivateServer server;
  if (server.uri().empty()) GTEST_SKIP() << "no PostgreSQL server could start";
  ASSERT_EQ(PgQueryRows(server.uri(),
                        "CREATE ROLE sefta_login LOGIN PASSWORD 'R1ght-pw'"),
            std::vector<std::string>{});
  ASSERT_EQ(
      PgQueryRows(server.uri(), "GRANT ALL ON SCHEMA public TO sefta_login"),
      std::vector<std::string>{});
  const fs::path hba = fs::path(server.dir()) / "data" / "pg_hba.conf";
  const std::string rules = ReadFile(hba);
  std::ofstream(hba) << "local all sefta_login scram-sha-256\n" << rules;
  PgQueryOne(server.uri(), "SELECT pg_reload_conf()");
  const size_t at = server.uri().find('@');
  ASSERT_NE(at, std::string::npos);
  const std::string rest = server.uri().substr(at);
  const Result wrong =
      Run({"set", "--db", "postgresql://sefta_login:Wr0ng-pw" + rest, "--user",
           "1", "--property", "A=1"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_THAT(wrong.err, HasSubstr("password authentication failed"));
  EXPECT_THAT(wrong.err,
              HasSubstr("the server refused the login (give the password "
                        "through PGPASSWORD or ~/.pgpass) (status 6)\n"));
  EXPECT_THAT(wrong.err, HasSubstr("postgresql://sefta_login:***@"));
  EXPECT_THAT(wrong.out + wrong.err, Not(HasSubstr("Wr0ng-pw")));

  RunOptions password;
  password.environment = {"PGPASSWORD=R1ght-pw"};
  const Result right =
      RunTool({"set", "--db", "postgresql://sefta_login" + rest, "--user", "1",
               "--property", "A=1"},
              password);
  EXPECT_EQ(right.code, 0) << right.err;
}

#endif  // SEFTA_HAVE_LIBPQ

// The commands that only read open the database read-only: another user
// with no right to write the file or its folder can use them, and they
// leave no -wal or -shm file behind; nor does a command that writes.
TEST_F(ToolTest, ReadingCommandsNeedNoWriteAccessAndLeaveNoFiles) {
  SEFTA_SKIP_UNDER_EMULATOR();
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "Theme=dark"});
  Ok({"set", "--db", "app.db", "--user", "1", "--resource", "Printer",
      "--workstation", "WS-1", "--level", "2"});
  EXPECT_EQ(Files(), std::vector<std::string>{"app.db"});
  fs::permissions(dir_ / "app.db",
                  fs::perms::owner_read | fs::perms::owner_write |
                      fs::perms::group_read | fs::perms::others_read);
  const std::vector<std::vector<std::string>> reading = {
      {"list", "--db", "app.db"},
      {"list", "--db", "app.db", "--json"},
      {"show", "--db", "app.db", "--user", "1"},
      {"get", "--db", "app.db", "--user", "1", "--property", "theme"},
      {"export", "--db", "app.db"},
      {"check", "--db", "app.db"},
  };
  for (const std::vector<std::string>& args : reading) {
    SCOPED_TRACE(args[0]);
    const Result root = Run(args);
    EXPECT_EQ(root.code, 0) << root.err;
    EXPECT_EQ(Files(), std::vector<std::string>{"app.db"});
    const Result other = RunTool(args, AsNobody());
    EXPECT_EQ(other.code, 0) << other.err;
    EXPECT_EQ(other.out, root.out);
    EXPECT_EQ(Files(), std::vector<std::string>{"app.db"});
  }
  EXPECT_EQ(
      RunTool({"get", "--db", "app.db", "--user", "1", "--property", "theme"},
              AsNobody())
          .out,
      "dark\n");
}

// Output that cannot be written fails the command with a message.
TEST_F(ToolTest, OutputThatCannotBeWrittenFails) {
  SEFTA_SKIP_UNDER_EMULATOR();
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "A=1"});
  RunOptions full;
  full.outputFull = true;
  const std::vector<std::vector<std::string>> commands = {
      {"list", "--db", "app.db"},
      {"list", "--db", "app.db", "--json"},
      {"show", "--db", "app.db", "--user", "1"},
      {"show", "--db", "app.db", "--user", "1", "--json"},
      {"get", "--db", "app.db", "--user", "1", "--property", "A"},
      {"export", "--db", "app.db"},
      {"export", "--db", "app.db", "--out", "/dev/full"},
      {"set", "--db", "app.db", "--user", "1", "--property", "B=2"},
      {"check", "--db", "app.db"},
      {"--help"},
      {"--version"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 3 ? " " + args.back() : ""));
    const Result result = RunTool(args, full);
    EXPECT_EQ(result.code, 1);
    EXPECT_THAT(result.err, HasSubstr("No space left on device"));
    EXPECT_THAT(result.err, HasSubstr("sefta: cannot write"));
  }
}

// Names and values from a file reach a terminal escaped: C0 and C1
// controls, DEL and the bidirectional controls, in every text the command
// prints, the library's messages included.
TEST_F(ToolTest, TerminalSeesControlCharactersEscaped) {
  SEFTA_SKIP_UNDER_EMULATOR();
  const std::string csi = "\xC2\x9B";          // U+009B
  const std::string osc = "\xC2\x9D";          // U+009D
  const std::string rlo = "\xE2\x80\xAE";      // U+202E
  const std::string isolate = "\xE2\x81\xA6";  // U+2066
  const std::string name = "Evil" + csi + "31m" + rlo + "txt";
  Ok({"set", "--db", "sefta-demo.db", "--user", "4711", "--resource",
      "Printer" + osc + "0;x\x07", "--workstation", "WS" + isolate, "--level",
      "1", "--mode", "separate"});
  Ok({"set", "--db", "sefta-demo.db", "--user", "4711", "--property",
      name + "=bstr:" + rlo + "fdp.exe\x1b[2J\x7f"});
  std::ofstream(dir_ / "bad.jsonl")
      << "{\"kind\":\"user\",\"id\":1,\"" + rlo + "\":1}\n";

  RunOptions terminal;
  terminal.terminal = true;
  const std::vector<std::vector<std::string>> commands = {
      {"show", "--db", "sefta-demo.db", "--user", "4711"},
      {"show", "--db", "sefta-demo.db", "--user", "4711", "--json"},
      {"get", "--db", "sefta-demo.db", "--user", "4711", "--property", name},
      {"list", "--db", "sefta-demo.db"},
      {"import", "--db", "other.db", "--in", "bad.jsonl"},
      {"set", "--db", "sefta-demo.db", "--user", "4711", "--property",
       name + "=1", "--mode", "exclusive"},
      {"-v", "demo"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Result shown = RunTool(args, terminal);
    for (const std::string& raw : {csi, osc, rlo, isolate, std::string("\x1b"),
                                   std::string("\x7f"), std::string("\x07")}) {
      EXPECT_EQ(shown.out.find(raw), std::string::npos)
          << "raw bytes reached the terminal:\n"
          << shown.out;
    }
  }
  const Result table = RunTool(commands[0], terminal);
  EXPECT_THAT(table.out, HasSubstr("Evil\\u{9B}31m\\u{202E}txt"));
  EXPECT_THAT(table.out, HasSubstr("\\u{202E}fdp.exe\\u{1B}[2J\\u{7F}"));
  EXPECT_THAT(table.out, HasSubstr("Printer\\u{9D}0;x\\u{7}"));
  EXPECT_THAT(table.out, HasSubstr("WS\\u{2066}"));
  // JSON stays JSON: the same characters as JSON escapes.
  EXPECT_THAT(RunTool(commands[1], terminal).out,
              HasSubstr("\"Evil\\u009B31m\\u202Etxt\""));
  EXPECT_THAT(RunTool(commands[4], terminal).out,
              HasSubstr("unknown field \"\\u{202E}\""));
  // The demo walks the resources, whose names the library traces.
  EXPECT_THAT(RunTool(commands[6], terminal).out,
              HasSubstr("Printer\\u{9D}0;x\\u{7}"));
  // A script reading get's output gets the value as it is.
  EXPECT_EQ(Ok({"get", "--db", "sefta-demo.db", "--user", "4711", "--property",
                name}),
            rlo + "fdp.exe\x1b[2J\x7f\n");
}

// Wide characters take two columns and the table's columns stay aligned.
TEST_F(ToolTest, TableColumnsStayAlignedWithWideCharacters) {
  for (const std::string& name :
       {std::string("ab"), std::string("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"),
        std::string("x\xF0\x9F\x98\x80y"), std::string("Gr\xC3\xBC\xC3\x9F")}) {
    Ok({"set", "--db", "app.db", "--user", "1", "--property", name + "=i4:1"});
  }
  const std::string shown = Ok({"show", "--db", "app.db", "--user", "1"});
  std::istringstream lines(shown);
  std::vector<size_t> starts;
  for (std::string line; std::getline(lines, line);) {
    const size_t type = line.find("VT_I4");
    const size_t header = line.find("TYPE");
    const size_t at = type != std::string::npos ? type : header;
    if (at != std::string::npos) starts.push_back(Columns(line.substr(0, at)));
  }
  ASSERT_EQ(starts.size(), 5u) << shown;
  for (size_t column : starts) EXPECT_EQ(column, starts[0]) << shown;
}

// An export file holds the users' data: it is made for its owner alone,
// whatever the umask; "-" is standard output.
TEST_F(ToolTest, AnExportFileIsReadableByItsOwnerOnly) {
  SEFTA_SKIP_UNDER_EMULATOR();
  Ok({"set", "--db", "app.db", "--user", "1", "--property", "A=1"});
  RunOptions open;
  open.umaskOpen = true;
  const Result result =
      RunTool({"export", "--db", "app.db", "--out", "all.jsonl"}, open);
  EXPECT_EQ(result.code, 0) << result.err;
  struct stat info;
  ASSERT_EQ(stat(Path("all.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(dir_ / "all.jsonl"), Ok({"export", "--db", "app.db"}));
  const Result dash = RunTool({"export", "--db", "app.db", "--out", "-"}, open);
  EXPECT_EQ(dash.out, ReadFile(dir_ / "all.jsonl"));
  EXPECT_FALSE(fs::exists(dir_ / "-"));
}

}  // namespace
