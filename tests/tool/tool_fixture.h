// The fixture of the end-to-end tests of the `sefta` command: a folder of
// its own per test, the command run there as a user runs it, and the
// library in this process to look at (or plant) raw records.
//
// Run() goes through the shell, with standard input, output and error in
// files, and works under SEFTA_TOOL_EMULATOR (Wine) too. RunTool() starts
// the program itself for what the shell cannot give: another user than
// root, an output that cannot be written, a pseudo-terminal.
#ifndef SEFTA_TESTS_TOOL_TOOL_FIXTURE_H_
#define SEFTA_TESTS_TOOL_TOOL_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sefta/sefta.h"

namespace sefta_tool_test {

struct Result {
  int code = -1;
  std::string out;  // standard output (with a terminal: all it showed)
  std::string err;  // standard error
};

std::string ReadFile(const std::filesystem::path& path);
// The text quoted for a POSIX shell.
std::string Quote(const std::string& text);
// SEFTA_TOOL_EMULATOR, or null: the command then is a Windows program run
// under Wine, for which RunTool's tests are skipped.
const char* Emulator();
// The command under test, quoted for the shell: the program this build made
// or the one SEFTA_TOOL names, behind the emulator when there is one.
std::string ToolCommand();

// How RunTool starts the program.
struct RunOptions {
  std::string input;            // standard input
  bool asNobody = false;        // as the user nobody, not root
  bool outputFull = false;      // standard output is /dev/full
  bool terminal = false;        // stdout and stderr on one pseudo-terminal;
                                // Result::out holds what reached it
  bool stderrTerminal = false;  // only stderr on a pseudo-terminal, whose
                                // text is Result::err
  bool umaskOpen = false;       // umask 0 instead of the usual 022
  std::vector<std::string> environment;  // NAME=value, added
};

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }

  // Runs `sefta ARGS` in the test's folder; `input` goes to standard input.
  Result Run(const std::vector<std::string>& args,
             const std::string& input = "");
  // Runs and expects success.
  std::string Ok(const std::vector<std::string>& args,
                 const std::string& input = "");
  // Runs the program itself, without a shell, in the test's folder.
  Result RunTool(const std::vector<std::string>& args,
                 const RunOptions& options);

  // The raw Data of every record, through the library in this process.
  std::vector<std::string> RawRecords(const std::string& db);
  // Stores raw bytes as a record, through the library in this process.
  void SaveRaw(const std::string& db, RecordKind kind, int64_t id,
               const std::string& bytes);
  // The names in the test's folder, sorted.
  std::vector<std::string> Files() const;

  std::filesystem::path dir_;
};

// Skips a test that needs RunTool when the command runs under an emulator.
#define SEFTA_SKIP_UNDER_EMULATOR()                            \
  do {                                                         \
    if (::sefta_tool_test::Emulator() != nullptr)              \
      GTEST_SKIP() << "the command runs under "                \
                   << ::sefta_tool_test::Emulator()            \
                   << "; this test starts the program itself"; \
  } while (0)

}  // namespace sefta_tool_test

#endif  // SEFTA_TESTS_TOOL_TOOL_FIXTURE_H_
