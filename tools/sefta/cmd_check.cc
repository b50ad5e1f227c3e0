// sefta check: the library's check of a database (SeftaCheckDb): the
// storage's own check, then every record, whose data must deserialize,
// appended buffers included.
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "messages.h"
#include "salvage.h"
#include "text.h"

namespace sefta_tool {

namespace {

// Turns the faults that SeftaCheckDb reports through a callback into lines of output and an exit
// code. AddCheckCommand only stores a closure; when it runs, RunCheck opens the database
// read-only, lets NoteFault gather everything in one Findings, and prints after the check has
// returned. Each corrupt record is then read a second time to say where it breaks, so the database
// stays open until the last of them is printed. Faults end the run with a ToolError that carries
// their number.
struct CheckOptions {
  std::string db;
};

// The kind and id are kept beside the finished text because RunCheck needs them to read the record
// again.
struct RecordFault {
  RecordKind kind;
  int64_t id;
  std::string text;  // "user 9 is corrupt: ..."
};

struct Findings {
  std::vector<std::string> storage;  // what is wrong with the storage
  std::vector<RecordFault> records;
  // Set when NoteFault caught an exception, null otherwise; RunCheck rethrows it after the library
  // has returned.
  std::exception_ptr failure;
};

// Runs inside the library's call, so an exception is stored and answered with 1 rather than left
// to unwind through the library's frames.
int NoteFault(void* context, const SeftaCheckFault* fault) {
  auto* findings = static_cast<Findings*>(context);
  try {
    const std::string text = fault->text != nullptr ? fault->text : "";
    if (fault->what == SEFTA_FAULT_RECORD) {
      findings->records.push_back(
          RecordFault{fault->kind, fault->id,
                      RecordLabel(fault->kind, fault->id) + " is corrupt: " +
                          text});
    } else {
      findings->storage.push_back(text);
    }
    return 0;
  } catch (...) {
    findings->failure = std::current_exception();
    return 1;
  }
}

int RunCheck(const CheckOptions& options) {
  const std::string shown = ShownConnection(options.db);
  std::error_code error;
  // Connection text names no file to look for. With the error_code overload a failed query does
  // not throw; it counts as a missing file.
  if (!IsConnectionText(options.db) &&
      !std::filesystem::exists(options.db, error)) {
    throw ToolError("no database at " + shown +
                    ": the file does not exist");
  }
  std::cout << "checking " << TerminalSafe(shown) << '\n';
  auto failed = [&shown](size_t faults) {
    return ToolError("check found " + std::to_string(faults) +
                     (faults == 1 ? " fault in " : " faults in ") + shown);
  };

  // A file that the library cannot open as a store is a fault too; the
  // library's own message says why.
  std::unique_ptr<Database> db;
  try {
    db = std::make_unique<Database>(options.db, Database::Mode::kReadOnly);
  } catch (const ToolError& fault) {
    std::cout << "  FAULT " << TerminalSafe(fault.what());
    if (!fault.causes().empty()) {
      std::cout << "; the library says: "
                << TerminalSafe(fault.causes().back());
    }
    std::cout << '\n';
    throw failed(1);
  }

  Findings findings;
  uint32_t records = 0;
  const LibraryCall call;
  const SeftaStatus status =
      SeftaCheckDb(db->get(), NoteFault, &findings, &records);
  // Comes before the status test, so that the callback's own exception is reported whatever status
  // the call returned.
  if (findings.failure) std::rethrow_exception(findings.failure);
  if (status != SEFTA_OK) {
    throw ToolError("cannot check " + shown + ": " + StatusText(status),
                    call.Failures());
  }
  if (findings.storage.empty()) {
    std::cout << "  integrity check: ok\n";
  }
  for (const std::string& fault : findings.storage) {
    std::cout << "  FAULT storage: " << TerminalSafe(fault) << '\n';
  }
  for (const RecordFault& fault : findings.records) {
    // Where it breaks, as far as the record can be read again.
    std::string where;
    // A record that cannot be read again still gets its line, and the loop goes on to the next
    // fault.
    try {
      where = "; " + WhereItBreaks(SalvageRecord(*db, fault.kind, fault.id));
    } catch (const ToolError& error) {
      where = std::string("; it cannot be read again: ") + error.what();
    }
    std::cout << "  FAULT " << TerminalSafe(fault.text + where) << '\n';
  }
  std::cout << "  records: " << records << " read\n";
  db->Close();

  // One storage fault and two corrupt records give "check found 3 faults in ...", thrown only
  // after all three were printed.
  const size_t faults = findings.storage.size() + findings.records.size();
  if (faults > 0) throw failed(faults);
  if (!Quiet()) {
    std::cout << "ok: the store is sound and every record deserializes\n";
  }
  return kExitOk;
}

}  // namespace

void AddCheckCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* sub = app.add_subcommand(
      "check", "Check the database and that every record deserializes");
  AddDbOption(sub, options->db, false);
  sub->footer(
      "Exit code 0 when everything is sound, 1 when a fault was found.\n"
      "Example:\n  sefta check --db app.db\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunCheck(*options); };
  });
}

}  // namespace sefta_tool
