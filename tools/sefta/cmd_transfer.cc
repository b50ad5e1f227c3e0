// sefta export and import: every record as one line of JSON.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "commands.h"

namespace sefta_tool {

namespace {

// ---- export ----------------------------------------------------------------

struct ExportOptions {
  std::string db;
  std::string out;
};

Json RecordLine(RecordKind kind, int64_t id, const CollectionModel& model) {
  Json line = Json::object();
  line["kind"] = KindName(kind);
  line["id"] = id;
  const Json content = CollectionToJson(model);
  for (const auto& [key, value] : content.items()) line[key] = value;
  return line;
}

int RunExport(const ExportOptions& options) {
  Database db(options.db, Database::Mode::kReadOnly);
  std::ofstream file;
  if (!options.out.empty()) {
    file.open(options.out, std::ios::binary | std::ios::trunc);
    if (!file) throw ToolError("cannot write " + options.out);
  }
  std::ostream& out = options.out.empty() ? std::cout : file;
  size_t written = 0;
  size_t failed = 0;
  const std::vector<RecordEntry> records = ListRecords(db);
  for (const RecordEntry& entry : records) {
    try {
      const CollectionModel model = ReadRecordModel(db, entry);
      out << RecordLine(entry.kind, entry.id, model).dump() << '\n';
      ++written;
    } catch (const ToolError& error) {
      ++failed;
      std::cerr << "sefta: " << error.what() << "; left out of the export\n";
    }
  }
  out.flush();
  if (!out) throw ToolError("cannot write the export");
  if (!options.out.empty()) {
    std::cout << "exported " << written << " of " << records.size()
              << " records to " << options.out << '\n';
  }
  if (failed > 0) {
    throw ToolError(std::to_string(failed) +
                    (failed == 1 ? " record could" : " records could") +
                    " not be exported");
  }
  return kExitOk;
}

// ---- import ----------------------------------------------------------------

struct ImportOptions {
  std::string db;
  std::string in;
};

// Builds the record of one line; nothing is stored before it is complete.
struct ImportedRecord {
  RecordKind kind;
  int64_t id;
  std::vector<char> data;
};

ImportedRecord ParseLine(const std::string& text) {
  Json line;
  try {
    line = Json::parse(text);
  } catch (const Json::parse_error& error) {
    throw ToolError(std::string("not JSON: ") + error.what());
  }
  if (!line.is_object()) throw ToolError("a record is a JSON object");
  for (const auto& [key, value] : line.items()) {
    if (key != "kind" && key != "id" && key != "mixed" && key != "elements") {
      throw ToolError("unknown field \"" + key + "\"");
    }
  }
  if (!line.contains("kind") || !line["kind"].is_string()) {
    throw ToolError("\"kind\" (group, user or slp-group) is missing");
  }
  const std::string kindName = line["kind"].get<std::string>();
  const std::optional<RecordKind> kind = KindFromName(kindName);
  if (!kind) {
    throw ToolError("the kind \"" + kindName +
                    "\" does not exist (group, user or slp-group)");
  }
  if (!line.contains("id") || !line["id"].is_number_integer() ||
      (line["id"].is_number_unsigned() &&
       line["id"].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    throw ToolError(
        "\"id\" (a signed 64-bit whole number) is missing or out of range");
  }
  const int64_t id = line["id"].get<int64_t>();
  const CollectionModel model =
      CollectionFromJson(line, RecordLabel(*kind, id));
  ImportedRecord record{*kind, id, EncodeCollection(model)};
  // Only what the library reads back is stored (an element of more
  // objects than an element can hold, for one, would not be).
  try {
    DecodeCollection(record.data);
  } catch (const ToolError& error) {
    throw ToolError(RecordLabel(*kind, id) +
                    " would not read back: " + error.what());
  }
  return record;
}

void ShowProgress(size_t done, size_t total) {
  constexpr size_t kWidth = 30;
  const size_t filled = total == 0 ? kWidth : done * kWidth / total;
  std::cout << "\rimporting [" << std::string(filled, '#')
            << std::string(kWidth - filled, '-') << "] " << done << '/' << total
            << std::flush;
}

int RunImport(const ImportOptions& options) {
  std::ifstream file;
  if (!options.in.empty()) {
    file.open(options.in, std::ios::binary);
    if (!file)
      throw ToolError("cannot read " + options.in + ": the file does not open");
  }
  std::istream& in = options.in.empty() ? std::cin : file;
  std::vector<std::pair<size_t, std::string>> lines;
  std::string text;
  for (size_t number = 1; std::getline(in, text); ++number) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    lines.emplace_back(number, std::move(text));
  }
  if (in.bad()) throw ToolError("cannot read the import");

  Database db(options.db, Database::Mode::kCreate);
  const bool progress = StdoutIsTerminal();
  const std::string source = options.in.empty() ? "input" : options.in;
  std::vector<std::string> errors;
  size_t imported = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& [number, line] = lines[i];
    try {
      const ImportedRecord record = ParseLine(line);
      const SeftaStatus status = SeftaSaveById(
          db.get(), record.data.data(),
          static_cast<uint32_t>(record.data.size()), record.kind, record.id);
      if (status != SEFTA_OK) {
        throw ToolError("cannot save " + RecordLabel(record.kind, record.id) +
                        ": " + StatusText(status));
      }
      ++imported;
    } catch (const ToolError& error) {
      errors.push_back(source + " line " + std::to_string(number) + ": " +
                       error.what());
    }
    if (progress) ShowProgress(i + 1, lines.size());
  }
  if (progress) std::cout << '\n';
  db.Close();
  for (const std::string& error : errors)
    std::cerr << "sefta: " << error << '\n';
  std::cout << "imported " << imported << " of " << lines.size()
            << " records into " << ShownConnection(options.db) << '\n';
  if (!errors.empty()) {
    throw ToolError(std::to_string(errors.size()) +
                    (errors.size() == 1 ? " record was" : " records were") +
                    " not imported; the others are stored");
  }
  return kExitOk;
}

}  // namespace

void AddExportCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<ExportOptions>();
  CLI::App* sub = app.add_subcommand(
      "export", "Write every record as JSON Lines, one record per line");
  sub->add_option("--db", options->db, "the database file")
      ->required()
      ->type_name("FILE");
  sub->add_option("--out", options->out,
                  "write here instead of standard output")
      ->type_name("FILE");
  sub->footer("Example:\n  sefta export --db app.db --out app.jsonl\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunExport(*options); };
  });
}

void AddImportCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<ImportOptions>();
  CLI::App* sub = app.add_subcommand(
      "import",
      "Store the records of a JSON Lines export, each one whole or not at all");
  sub->add_option("--db", options->db,
                  "the database file (created when missing)")
      ->required()
      ->type_name("FILE");
  sub->add_option("--in", options->in, "read here instead of standard input")
      ->type_name("FILE");
  sub->footer("Example:\n  sefta import --db copy.db --in app.jsonl\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunImport(*options); };
  });
}

}  // namespace sefta_tool
