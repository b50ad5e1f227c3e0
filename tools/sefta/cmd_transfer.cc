// sefta export and import: every record as one line of JSON.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "diff.h"
#include "export_file.h"
#include "input.h"
#include "messages.h"
#include "output.h"
#include "text.h"

namespace sefta_tool {

namespace {

// ---- export ----------------------------------------------------------------

struct ExportOptions {
  std::string db;
  std::string out;
};

// An error of 0 means that no reason is known, and the message then ends after the name.
std::string WriteFailure(const std::string& where, int error) {
  return "cannot write " + where +
         (error != 0 ? ": " + std::string(std::strerror(error)) : "");
}

// Exports what it can: a record that does not read is reported and left out while the loop goes
// on, and only at the end does the command fail because of it. A failed write, in contrast, stops
// the loop, as nothing after it could be stored.
int RunExport(const ExportOptions& options) {
  Database db(options.db, Database::Mode::kReadOnly);
  const bool toStdout = IsStandardStream(options.out);
  std::ofstream file;
  if (!toStdout) {
    // The records are the users' data: the file is its owner's alone.
    std::string why;
    if (!CreateOwnerOnlyFile(options.out, &why)) {
      throw ToolError("cannot create " + options.out + ": " + why);
    }
    errno = 0;
    file.open(options.out, std::ios::binary | std::ios::trunc);
    if (!file) throw ToolError(WriteFailure(options.out, errno));
  }
  std::ostream& out = toStdout ? std::cout : file;
  const std::string where = toStdout ? "the output" : options.out;
  size_t written = 0;
  size_t failed = 0;
  int writeError = 0;
  const std::vector<RecordEntry> records = ListRecords(db);
  for (const RecordEntry& entry : records) {
    try {
      const CollectionModel model = ReadRecordModel(db, entry);
      // Cleared right before the write, so that the value saved below does not come from reading
      // the record.
      errno = 0;
      out << DumpJson(RecordToJson(entry.kind, entry.id, model)) << '\n';
      // Tested for each record, so that written counts only lines the stream accepted, and errno
      // is saved before another call can change it.
      if (!out) {
        writeError = errno;
        break;
      }
      ++written;
    } catch (const ToolError& error) {
      ++failed;
      std::cout.flush();
      std::cerr << "sefta: " << TerminalSafe(error.what())
                << "; left out of the export\n";
    }
  }
  if (toStdout) {
    const std::string failure = OutputFailure();
    if (!failure.empty()) throw ToolError(failure);
  } else {
    // A stream that is still good is closed here, which writes out its buffer and may be the first
    // to fail. One that failed in the loop is left alone, so that writeError keeps the reason
    // saved there.
    if (out) {
      errno = 0;
      file.close();
      writeError = errno;
    }
    if (!file) throw ToolError(WriteFailure(where, writeError));
  }
  db.Close();
  if (!toStdout && !Quiet()) {
    std::cout << "exported " << written << " of " << records.size()
              << " records to " << TerminalSafe(options.out) << '\n';
  }
  // Comes after the file is closed and the summary printed: the records that did read stay
  // exported, though the command ends with an error.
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
  bool dryRun = false;
  bool progress = false;
};


// Progress on standard error: a bar redrawn in place on a terminal, or with
// --progress a line every few seconds where it is not one.
class Progress {
 public:
  // The bar and the lines exclude each other, since the bar needs asked to be false. When neither
  // applies, as with output redirected and no --progress, Done and End print nothing.
  Progress(size_t total, bool asked)
      : total_(total),
        bar_(!asked && StderrIsTerminal() && !VerboseMessages() && !Quiet()),
        lines_(asked) {}

  void Done(size_t done) {
    if (bar_) {
      constexpr size_t kWidth = 30;
      // Multiplying before dividing keeps the whole-number division from giving 0 until the end: 5
      // of 20 is 5 * 30 / 20 = 7 marks and 23 dashes. A total of 0 would divide by zero and counts
      // as a full bar.
      const size_t filled = total_ == 0 ? kWidth : done * kWidth / total_;
      std::cerr << "\rimporting [" << std::string(filled, '#')
                << std::string(kWidth - filled, '-') << "] " << done << '/'
                << total_ << std::flush;
      return;
    }
    if (!lines_) return;
    const auto now = std::chrono::steady_clock::now();
    // The last record gets its line however little time has passed, so the final count is shown.
    if (done == total_ || now - last_ >= std::chrono::seconds(2)) {
      last_ = now;
      std::cerr << "sefta: imported " << done << " of " << total_
                << " records\n";
    }
  }

  // Ends the bar's line, so that what follows starts on a line of its own.
  void End() {
    if (bar_) std::cerr << '\n';
  }

 private:
  size_t total_;
  bool bar_;
  bool lines_;
  // Starting from the construction, the first line comes after two seconds at the earliest, unless
  // the import finishes sooner.
  std::chrono::steady_clock::time_point last_ =
      std::chrono::steady_clock::now();
};


// Under a dry run's line of a record, indented: what the import would change
// in it, as `sefta diff` shows it.
void PrintImportDifferences(const Database* db, const RecordEntry* stored,
                            const ExportRecord& record) {
  // Stays empty for a record the database does not have, so the comparison below runs against
  // nothing.
  RecordBytes before;
  if (stored != nullptr) {
    try {
      before = LoadRecordBytes(*db, *stored);
    } catch (const ToolError& error) {
      // Said here and not thrown on: the caller would take the exception for a fault of the input
      // line and count the record as refused.
      std::cout << "  the stored record does not read (" << TerminalSafe(
                       error.what())
                << "); it would be replaced whole\n";
      return;
    }
  }
  const std::optional<RecordDifference> difference =
      DiffRecord(record.kind, record.id, before, record.data);
  if (!difference) {
    std::cout << "  no differences\n";
  } else if (!difference->objects.empty()) {
    PrintObjectDifferences(std::cout, difference->objects, "  ");
  }
}

// Reads and splits the whole input before it opens the database, so an input that cannot be read
// leaves the database untouched. Each value is then parsed and either saved within the batch or,
// in a dry run, compared with what is stored. Errors are collected and not thrown at once, and the
// commit takes place only when there are none.
int RunImport(const ImportOptions& options) {
  const std::string input = ReadExportText(options.in);
  const std::string source = ExportSourceName(options.in);
  const std::vector<InputValue> values = SplitExportText(input, source, "import");

  // A dry run writes nothing: it reads the database, when there is one, to
  // tell records that would be added from those that would be replaced.
  std::unique_ptr<Database> db;
  std::vector<RecordEntry> existing;
  // With this argument exists() reports a failure through the code instead of throwing. Such a
  // path counts as missing: db stays null, existing stays empty, and the dry run lists the records
  // as additions.
  std::error_code missing;
  if (!options.dryRun) {
    db = std::make_unique<Database>(options.db, Database::Mode::kCreate);
  } else if (IsConnectionText(options.db) ||
             std::filesystem::exists(options.db, missing)) {
    db = std::make_unique<Database>(options.db, Database::Mode::kReadOnly);
    existing = ListRecords(*db);
  }
  // Every record is saved in one batch, stored by one commit at the end:
  // the import is all or nothing, also when the process dies on the way.
  std::unique_ptr<Batch> batch;
  // Declared after db, so that an exception on the way out destroys the batch before the database
  // it works on.
  if (!options.dryRun) batch = std::make_unique<Batch>(*db);
  Progress progress(values.size(), options.progress);
  std::vector<std::string> errors;
  size_t imported = 0;
  size_t replaced = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const InputValue& value = values[i];
    try {
      // A value that did not parse when the text was split takes the same way as other refused
      // records, and so gets its line number below.
      if (!value.parsed) throw ToolError(value.error);
      const ExportRecord record = ParseExportRecord(value.json);
      if (options.dryRun) {
        const RecordEntry* stored = nullptr;
        for (const RecordEntry& entry : existing) {
          if (entry.kind == record.kind && entry.id == record.id) {
            // The pointer goes into existing, which is not changed after it was filled, so it
            // stays valid for the rest of the loop.
            stored = &entry;
          }
        }
        replaced += stored != nullptr ? 1 : 0;
        std::cout << (stored != nullptr ? "would replace " : "would add ")
                  << RecordLabel(record.kind, record.id) << '\n';
        // db may be null here, but then existing is empty and so stored is null too;
        // PrintImportDifferences uses the database only when stored is set.
        PrintImportDifferences(db.get(), stored, record);
      } else if (errors.empty()) {
        // After a failure nothing is stored; the rest is only checked, so
        // that every bad line is named.
        db->Save(record.data, record.kind, record.id);
      }
      // Counts the records that passed, including those only checked after an earlier failure.
      // Hence the number of refused records is the total minus this: with 10 values and 2 bad ones
      // it reaches 8, although nothing is stored.
      ++imported;
    } catch (const ToolError& error) {
      errors.push_back(source + " line " + std::to_string(value.line) + ": " +
                       error.what());
      // The library's causes become entries of their own, so errors can be longer than the number
      // of refused records and must not be used as their count.
      for (const std::string& cause : error.causes()) {
        errors.push_back(source + " line " + std::to_string(value.line) +
                         ": library: " + cause);
      }
    } catch (const Json::exception& error) {
      errors.push_back(source + " line " + std::to_string(value.line) +
                       ": not JSON: " + error.what());
    }
    progress.Done(i + 1);
  }
  progress.End();
  // A failed commit is kept and thrown further down, so that the batch is ended, the database
  // closed and the summary printed first.
  std::optional<ToolError> commitFailed;
  if (batch && errors.empty()) {
    try {
      batch->Commit();
    } catch (const ToolError& error) {
      commitFailed = error;
    }
  }
  batch.reset();  // aborts a batch that was not committed
  if (db) db->Close();
  // Puts the list of a dry run out before the errors, which go to standard error.
  std::cout.flush();
  for (const std::string& error : errors) {
    std::cerr << "sefta: " << TerminalSafe(error) << '\n';
  }
  const std::string shown = ShownConnection(options.db);
  if (options.dryRun) {
    if (!Quiet()) {
      // With 8 records accepted and 3 of them already stored, this reads 5 added and 3 replaced.
      std::cout << imported << " of " << values.size()
                << " records would be imported into " << TerminalSafe(shown)
                << " (" << imported - replaced << " added, " << replaced
                << " replaced); nothing was written\n";
    }
  } else if (!Quiet()) {
    // The summary gives 0 unless everything was committed, whatever number of records passed the
    // checks.
    const bool stored = errors.empty() && !commitFailed;
    std::cout << "imported " << (stored ? imported : 0) << " of "
              << values.size() << " records into " << TerminalSafe(shown)
              << '\n';
  }
  // A commit is tried only when errors is empty, so at most one of this and the next test applies.
  if (commitFailed) {
    throw ToolError(std::string(commitFailed->what()) +
                        "; nothing was imported",
                    commitFailed->causes());
  }
  if (!errors.empty()) {
    const size_t bad = values.size() - imported;
    throw ToolError(std::to_string(bad) +
                    (bad == 1 ? " record was" : " records were") +
                    (options.dryRun ? " refused"
                                    : " refused; nothing was imported"));
  }
  return kExitOk;
}

}  // namespace

void AddExportCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<ExportOptions>();
  CLI::App* sub = app.add_subcommand(
      "export", "Write every record as JSON Lines, one record per line");
  AddDbOption(sub, options->db, false);
  sub->add_option("--out", options->out,
                  "write here instead of standard output (- is standard "
                  "output); a new file is readable by its owner only")
      ->type_name("FILE");
  sub->footer(
      "Examples:\n  sefta export --db app.db --out app.jsonl\n"
      "  sefta export --db app.db | jq .\n");
  // The run is kept in command.run and shares the options, which would otherwise be gone when this
  // function returns.
  sub->callback([&command, options] {
    command.run = [options] { return RunExport(*options); };
  });
}

void AddImportCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<ImportOptions>();
  CLI::App* sub = app.add_subcommand(
      "import", "Store the records of an export, each one whole or not at all");
  AddDbOption(sub, options->db, true);
  sub->add_option("--in", options->in,
                  "read here instead of standard input (- is standard input)")
      ->type_name("FILE");
  sub->add_flag("--dry-run", options->dryRun,
                "check every record and list those that would be added or "
                "replaced, without writing");
  sub->add_flag("--progress", options->progress,
                "report progress on standard error every few seconds (a "
                "terminal gets a progress bar without it)");
  sub->footer(
      "The input is JSON Lines (as export writes them), a JSON array of\n"
      "records, pretty-printed records, or the output of `show --json`.\n"
      "Examples:\n  sefta import --db copy.db --in app.jsonl\n"
      "  sefta export --db app.db | sefta import --db copy.db --in -\n"
      "  sefta import --db app.db --in app.jsonl --dry-run\n");
  // As with export, nothing is read or opened while the command line is parsed; that waits until
  // command.run is called.
  sub->callback([&command, options] {
    command.run = [options] { return RunImport(*options); };
  });
}

}  // namespace sefta_tool
