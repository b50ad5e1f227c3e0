// sefta diff: two databases, two exports, or one of each, record by record
// and object by object; and the sides as the command reads them.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "commands.h"
#include "diff.h"
#include "export_file.h"
#include "output.h"
#include "text.h"

namespace sefta_tool {

namespace {

// As diff(1): 0 no differences, 1 differences, 2 trouble.
constexpr int kExitDifferent = 1;
constexpr int kExitTrouble = 2;

struct DiffOptions {
  std::string from;
  std::string to;
  bool json = false;
};

// The first bytes of every SQLite database file.
constexpr char kSqliteHeader[] = "SQLite format 3";

bool IsDatabaseFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char head[sizeof kSqliteHeader] = {};
  file.read(head, sizeof head);
  return file.gcount() == static_cast<std::streamsize>(sizeof head) &&
         std::memcmp(head, kSqliteHeader, sizeof head) == 0;
}

RecordSet ReadDatabase(const std::string& connectInfo) {
  Database db(connectInfo, Database::Mode::kReadOnly);
  RecordSet records;
  for (const RecordEntry& entry : ListRecords(db)) {
    try {
      records[{entry.kind, entry.id}] = LoadRecordBytes(db, entry);
    } catch (const ToolError& error) {
      throw ToolError(RecordLabel(entry.kind, entry.id) + " in " + db.path() +
                          ": " + error.what(),
                      error.causes());
    }
  }
  db.Close();
  return records;
}

// Of several lines of one record the last one counts, as an import of the
// file would store it.
RecordSet ReadExport(const std::string& path) {
  const std::string source = ExportSourceName(path);
  RecordSet records;
  for (const InputValue& value :
       SplitExportText(ReadExportText(path), source, "diff")) {
    const std::string where = source + " line " + std::to_string(value.line);
    if (!value.parsed) throw ToolError(where + ": " + value.error);
    try {
      ExportRecord record = ParseExportRecord(value.json);
      records[{record.kind, record.id}] = std::move(record.data);
    } catch (const ToolError& error) {
      throw ToolError(where + ": " + error.what(), error.causes());
    } catch (const Json::exception& error) {
      throw ToolError(where + ": not JSON: " + error.what());
    }
  }
  return records;
}

// A connection text or an SQLite file is a database; "-" and every other
// file an export.
RecordSet ReadSide(const std::string& where) {
  if (IsConnectionText(where)) return ReadDatabase(where);
  if (IsStandardStream(where)) return ReadExport(where);
  std::error_code error;
  if (!std::filesystem::exists(where, error)) {
    throw ToolError("cannot read " + where + ": there is no such file");
  }
  if (IsFolder(where)) {
    throw ToolError("cannot read " + where + ": it is a folder");
  }
  return IsDatabaseFile(where) ? ReadDatabase(where) : ReadExport(where);
}

int RunDiff(const DiffOptions& options) {
  if (IsStandardStream(options.from) && IsStandardStream(options.to)) {
    throw UsageError("only one of --from and --to can be standard input");
  }
  try {
    // One side is read whole and its database closed before the other is
    // opened: the library closes every open database with any of them.
    const RecordSet before = ReadSide(options.from);
    const RecordSet after = ReadSide(options.to);
    const std::vector<RecordDifference> records = DiffRecords(before, after);
    if (options.json) {
      std::cout << DumpJson(RecordDifferencesToJson(records), 2) << '\n';
    } else if (!records.empty()) {
      PrintRecordDifferences(std::cout, records);
    }
    const std::string failure = OutputFailure();
    if (!failure.empty()) throw ToolError(failure);
    return records.empty() ? kExitOk : kExitDifferent;
  } catch (const UsageError&) {
    throw;
  } catch (const ToolError& error) {
    throw ToolError(error.what(), error.causes(), kExitTrouble);
  }
}

}  // namespace

void AddDiffCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<DiffOptions>();
  CLI::App* sub = app.add_subcommand(
      "diff",
      "Compare two databases or exports, property by property and resource "
      "by resource");
  sub->add_option("--from", options->from,
                  "the old side: a database file, a connection text, or an "
                  "export (- is standard input)")
      ->required()
      ->type_name("SOURCE");
  sub->add_option("--to", options->to,
                  "the new side, as --from")
      ->required()
      ->type_name("SOURCE");
  sub->add_flag("--json", options->json, "write JSON instead of a table");
  sub->footer(
      "An SQLite file or a connection text is read as a database, any other\n"
      "file as an export (JSON Lines, as export writes them).\n"
      "Exit codes, as diff(1) has them: 0 no differences, 1 differences,\n"
      "2 trouble (a side that does not read, wrong usage).\n"
      "Examples:\n  sefta diff --from app.db --to copy.db\n"
      "  sefta diff --from yesterday.jsonl --to app.db --json\n"
      "  sefta export --db app.db | sefta diff --from - --to app.jsonl\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunDiff(*options); };
  });
}

}  // namespace sefta_tool
