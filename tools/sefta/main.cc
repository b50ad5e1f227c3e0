// sefta: see and change what the sefta library stores.
//
// docs/command.md is the manual: every subcommand, its options, examples
// and exit codes. `sefta --help` and the man page sefta(1), which is made
// from it, say the same in short.
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "messages.h"
#include "output.h"
#include "suggest.h"
#include "text.h"

namespace {

using namespace sefta_tool;

constexpr const char* kDescription =
    "sefta: see and change what the sefta library stores";

constexpr const char* kFooter =
    "Run `sefta SUBCOMMAND --help` for the options and examples of each.\n"
    "\n"
    "A record is chosen with one of --user ID, --group ID, --slp-group ID.\n"
    "--db takes a database file, a postgresql:// URI or libpq's key/value\n"
    "words (\"host=... dbname=...\"); only set, import and demo create a\n"
    "database, and a file only at a path. Give a server's password through\n"
    "PGPASSWORD or ~/.pgpass, not in the text, which other users see in the\n"
    "process list.\n"
    "\n"
    "Exit codes:\n"
    "  0  success (check: the store is sound)\n"
    "  1  the work failed or check found a fault (the message says why)\n"
    "  2  wrong usage: an unknown subcommand or option, a bad id or value\n"
    "  3  no record for the id (show, get, remove, delete), none of the\n"
    "     records (effective), no record matched (find)\n"
    "diff exits as diff(1) does: 0 no differences, 1 differences, 2 trouble.\n";

// The subcommand named on the line: the first argument that is no option
// (the main command's options take no value); empty when there is none.
std::string SubcommandWord(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h" || args[i] == "--version" ||
        args[i] == "-V") {
      return "";
    }
    if (!args[i].starts_with("-")) return args[i];
  }
  return "";
}

// The options of the command and of one subcommand, by every name, each
// with whether it takes a value.
struct KnownOption {
  std::string name;
  bool takesValue;
};

void AddOptions(const CLI::App& app, std::vector<KnownOption>& known) {
  for (const CLI::Option* option : app.get_options()) {
    const bool takesValue = option->get_items_expected_min() > 0;
    for (const std::string& name : option->get_lnames())
      known.push_back(KnownOption{"--" + name, takesValue});
    for (const std::string& name : option->get_snames())
      known.push_back(KnownOption{"-" + name, takesValue});
  }
}

bool LooksLikeNumber(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' &&
         ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.');
}

// "unknown option '--dbb' for `sefta list`; did you mean '--db'?" for the
// first argument that neither the subcommand nor the main command knows;
// empty when every option is known.
std::string UnknownArgument(CLI::App& app, const std::vector<std::string>& args,
                            const std::string& subName) {
  CLI::App* sub = nullptr;
  for (CLI::App* candidate : app.get_subcommands({})) {
    if (candidate->get_name() == subName) sub = candidate;
  }
  std::vector<KnownOption> known;
  AddOptions(app, known);
  if (sub != nullptr) AddOptions(*sub, known);
  std::vector<std::string> names;
  for (const KnownOption& option : known) names.push_back(option.name);
  const std::string where =
      sub != nullptr ? " for `sefta " + subName + "`" : "";
  const std::string help =
      sub != nullptr ? "`sefta " + subName + " --help`" : "`sefta --help`";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("-") || arg == "-" || arg == "--" ||
        LooksLikeNumber(arg)) {
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const KnownOption* option = nullptr;
    for (const KnownOption& candidate : known) {
      if (candidate.name == name) option = &candidate;
    }
    if (option != nullptr) {
      // Its value is the next argument, whatever it looks like.
      if (option->takesValue && equals == std::string::npos) ++i;
      continue;
    }
    std::string message = "unknown option '" + name + "'" + where;
    const std::string nearest = Nearest(name, names);
    if (!nearest.empty()) message += "; did you mean '" + nearest + "'?";
    return message + " (" + help + " lists the options)";
  }
  return "";
}

std::string ParseErrorText(CLI::App& app, const CLI::ParseError& error,
                           const std::vector<std::string>& args) {
  const std::string subName = SubcommandWord(args);
  // An unknown option is named first: it is most often why the rest of the
  // line did not parse either (a mistyped --db is also a missing one).
  const std::string unknown = UnknownArgument(app, args, subName);
  if (!unknown.empty()) return unknown;
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
      subName.empty()) {
    return "a subcommand is required (`sefta --help` lists them)";
  }
  std::string text = error.what();
  const std::string help =
      subName.empty() ? "`sefta --help`" : "`sefta " + subName + " --help`";
  return text + " (" + help + " tells more)";
}

// After the command: anything left in the output buffer is written now, and
// output that could not be written fails the command.
int CheckOutput(int code) {
  const std::string failure = OutputFailure();
  if (failure.empty()) return code;
  PrintError(failure);
  return kExitFailure;
}

int Run(int argc, char** argv, const std::vector<std::string>& args) {
  CLI::App app{kDescription, "sefta"};
  app.require_subcommand(1);
  // Options of the main command may also follow the subcommand.
  app.fallthrough();
  app.set_version_flag("--version,-V",
                       std::string("sefta ") + SEFTA_TOOL_VERSION);
  bool verbose = false;
  bool quiet = false;
  app.add_flag("--verbose,-v", verbose,
               "also print the library's messages and trace lines on "
               "standard error");
  app.add_flag("--quiet,-q", quiet,
               "print only what was asked for and errors, no notes of what "
               "was done");
  app.footer(kFooter);

  Command command;
  AddDemoCommand(app, command);
  AddListCommand(app, command);
  AddShowCommand(app, command);
  AddGetCommand(app, command);
  AddSetCommand(app, command);
  AddRemoveCommand(app, command);
  AddDeleteCommand(app, command);
  AddExportCommand(app, command);
  AddImportCommand(app, command);
  AddCheckCommand(app, command);
  AddEffectiveCommand(app, command);
  AddDiffCommand(app, command);
  AddFindCommand(app, command);
  AddSalvageCommand(app, command);
  AddWatchCommand(app, command);

  // CLI11 would only say that a subcommand is required, or that the word
  // was not expected.
  const std::string subName = SubcommandWord(args);
  if (!subName.empty()) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({}))
      names.push_back(sub->get_name());
    bool known = false;
    for (const std::string& name : names) known = known || name == subName;
    if (!known) {
      std::string message = "unknown subcommand '" + subName + "'";
      const std::string nearest = Nearest(subName, names);
      if (!nearest.empty()) message += "; did you mean '" + nearest + "'?";
      PrintError(message + " (`sefta --help` lists them)");
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    app.exit(help);
    return kExitOk;
  } catch (const CLI::CallForAllHelp& help) {
    app.exit(help);
    return kExitOk;
  } catch (const CLI::CallForVersion&) {
    std::cout << "sefta " << SEFTA_TOOL_VERSION << '\n';
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    PrintError(ParseErrorText(app, error, args));
    return kExitUsage;
  }
  SetQuiet(quiet);
  StartLibraryMessages(verbose);
  try {
    return command.run ? command.run() : kExitUsage;
  } catch (const ToolError& error) {
    if (!VerboseMessages()) {
      for (const std::string& cause : error.causes()) {
        PrintError("library: " + cause);
      }
    }
    PrintError(error.what());
    return error.exitCode();
  }
}

}  // namespace

int main(int argc, char** rawArgv) {
  StartOutput();
  int code = kExitFailure;
  try {
    // Names, values and paths arrive as UTF-8 on every platform.
    std::vector<std::string> args = Utf8Arguments(argc, rawArgv);
    std::vector<char*> argvUtf8;
    for (std::string& arg : args) argvUtf8.push_back(arg.data());
    argvUtf8.push_back(nullptr);
    code = Run(argc, argvUtf8.data(), args);
  } catch (const std::bad_alloc&) {
    PrintError("out of memory");
    code = kExitFailure;
  } catch (const std::exception& error) {
    PrintError(error.what());
    code = kExitFailure;
  }
  StopLibraryMessages();
  return CheckOutput(code);
}
