// sefta: see and change what the sefta library stores.
//
// docs/command.md is the manual: every subcommand, its options, examples
// and exit codes.
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** rawArgv) {
  using namespace sefta_tool;
  // Names, values and paths arrive as UTF-8 on every platform.
  std::vector<std::string> args = Utf8Arguments(argc, rawArgv);
  std::vector<char*> argvUtf8;
  for (std::string& arg : args) argvUtf8.push_back(arg.data());
  argvUtf8.push_back(nullptr);
  char** argv = argvUtf8.data();
  CLI::App app{"sefta: see and change what the sefta library stores", "sefta"};
  app.require_subcommand(1);
  // Options of the main command may also follow the subcommand.
  app.fallthrough();
  app.set_version_flag("--version", SEFTA_TOOL_VERSION);
  bool verbose = false;
  app.add_flag("--verbose,-v", verbose,
               "print the library's debug messages on standard error");
  app.footer(
      "Run `sefta SUBCOMMAND --help` for the options of each.\n"
      "Exit codes: 0 success, 1 failure or a fault found, 2 wrong usage.");

  Command command;
  AddDemoCommand(app, command);
  AddListCommand(app, command);
  AddShowCommand(app, command);
  AddSetCommand(app, command);
  AddDeleteCommand(app, command);
  AddExportCommand(app, command);
  AddImportCommand(app, command);
  AddCheckCommand(app, command);

  // CLI11 would only say that a subcommand is required.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({}))
      known = known || sub->get_name() == argv[1];
    if (!known) {
      std::cerr << "sefta: unknown subcommand '" << argv[1]
                << "'; `sefta --help` lists them\n";
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (verbose) RouteMessagesToStderr();
  try {
    return command.run ? command.run() : kExitUsage;
  } catch (const ToolError& error) {
    std::cerr << "sefta: " << error.what() << '\n';
    return error.exitCode();
  } catch (const std::bad_alloc&) {
    std::cerr << "sefta: out of memory\n";
    return kExitFailure;
  } catch (const std::exception& error) {
    std::cerr << "sefta: " << error.what() << '\n';
    return kExitFailure;
  }
}
