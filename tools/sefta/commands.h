// The subcommands of `sefta`. Each Add* function declares one subcommand on
// the application; when it is chosen, its callback stores the work in
// `Command::run`, which main calls after the whole line has been parsed (so
// that --verbose, wherever it stands, is in force first).
#ifndef SEFTA_TOOLS_SEFTA_COMMANDS_H_
#define SEFTA_TOOLS_SEFTA_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "model.h"
#include "tool.h"

namespace sefta_tool {

struct Command {
  // Returns the exit code; throws ToolError.
  std::function<int()> run;
};

// --user ID | --group ID | --slp-group ID, exactly one of them.
class RecordSelector {
 public:
  void AddTo(CLI::App* app);
  // UsageError unless exactly one is given with a valid id.
  std::pair<RecordKind, int64_t> Resolve() const;
  // Whether any of the three was given.
  bool Given() const;

 private:
  std::string user_, group_, slpGroup_;
  CLI::Option* userOption_ = nullptr;
  CLI::Option* groupOption_ = nullptr;
  CLI::Option* slpGroupOption_ = nullptr;
};

void AddDemoCommand(CLI::App& app, Command& command);
void AddListCommand(CLI::App& app, Command& command);
void AddShowCommand(CLI::App& app, Command& command);
void AddGetCommand(CLI::App& app, Command& command);
void AddSetCommand(CLI::App& app, Command& command);
void AddRemoveCommand(CLI::App& app, Command& command);
void AddDeleteCommand(CLI::App& app, Command& command);
void AddExportCommand(CLI::App& app, Command& command);
void AddImportCommand(CLI::App& app, Command& command);
void AddCheckCommand(CLI::App& app, Command& command);
void AddEffectiveCommand(CLI::App& app, Command& command);

// The add mode of --mode: a name (join, exclusive, override, append,
// separate, keep) or a number from 0 to 15; UsageError otherwise. ModeName
// is the name of the mode in bits 0-3 of `flags` (or its number).
uint32_t ParseMode(const std::string& text);
std::string ModeName(uint32_t flags);
void AddDiffCommand(CLI::App& app, Command& command);
void AddFindCommand(CLI::App& app, Command& command);
void AddSalvageCommand(CLI::App& app, Command& command);
void AddWatchCommand(CLI::App& app, Command& command);

// --db FILE, required, on a subcommand.
void AddDbOption(CLI::App* sub, std::string& db, bool created);

// The record's collection, loaded to be changed and saved again. With
// `mustExist` a missing record fails ("no record for user 4711 in FILE",
// exit code 3); otherwise it is a new, empty collection (`existed` false).
// A record that does not load (SeftaTryLoadImpById's 6: locked, damaged,
// unreadable data) fails and is left alone, never replaced.
Collection LoadForChange(const Database& db, RecordKind kind, int64_t id,
                         bool mustExist, bool* existed = nullptr);

// The collection's content as the command reads it (SeftaSerialize, then
// DecodeCollection): what the record would hold if it were saved now.
CollectionModel ModelOf(ImpHandle collection);

// The record's collection as stored; ToolError when it is corrupt ("user
// 4711 is corrupt: ...").
CollectionModel ReadRecordModel(const Database& db, const RecordEntry& entry);
// The same for a record found by kind and id; ToolError also when it is
// missing ("no record for user 4711 in FILE", exit code 3).
CollectionModel LoadRecordModel(const Database& db, RecordKind kind, int64_t id,
                                uint32_t* size = nullptr);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_COMMANDS_H_
