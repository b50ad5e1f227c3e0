// sefta salvage: an export of what the records of a database still hold,
// the objects before the fault of each damaged record included; and the
// reading of damaged records that `sefta check` shares.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "commands.h"
#include "messages.h"
#include "output.h"
#include "salvage.h"
#include "text.h"

namespace sefta_tool {

// Recovers what is still readable in damaged records and writes it as lines of JSON among the
// records that read whole. RunSalvage walks ListRecords, tries ReadRecordModel first, and turns to
// SalvageRecord when the listing names a fault or that read throws. SalvageRecord takes from the
// library a collection and the place where reading stopped, and makes of them one SalvagedRecord:
// model, fault and stops. WhereItBreaks puts the stops into words for standard error, while the
// export carries the model alone. Parsing the command line only stores the run for later.
SalvagedRecord SalvageRecord(const Database& db, RecordKind kind, int64_t id) {
  ImpHandle handle = nullptr;
  SeftaReadStop stop{};
  const LibraryCall call;
  const SeftaStatus status =
      SeftaSalvageById(db.get(), kind, id, &handle, &stop);
  if (status == SEFTA_NOT_FOUND) throw NoRecord(db, kind, id);
  // A stream failure passes like SEFTA_OK, as it is the case this function exists for: the handle
  // then holds what was read before the break. Any other status ends the command with an error.
  if (status != SEFTA_OK && status != SEFTA_STREAM_FAILURE) {
    throw ToolError("cannot read " + RecordLabel(kind, id) + ": " +
                        StatusText(status),
                    call.Failures());
  }
  const Collection collection(handle);
  SalvagedRecord record;
  record.fault = stop.fault;
  // The break in the record's own data goes in ahead of those SalvageModel finds, so WhereItBreaks
  // names it first.
  if (stop.whole == 0) {
    record.stops.push_back(DescribeReadStop(stop) + " (" +
                           std::to_string(stop.objects) +
                           (stop.objects == 1 ? " object" : " objects") +
                           " read before it)");
  }
  std::vector<std::string> inner;
  record.model = SalvageModel(collection.get(), false, &inner);
  // The flag byte is not handed out with what was read: a collection that
  // holds an appended buffer is written as mixed, as SeftaAppend makes it.
  for (const Element& element : record.model.elements) {
    if (element.buffer) record.model.mixed = true;
  }
  for (std::string& text : inner) record.stops.push_back(std::move(text));
  return record;
}

std::string WhereItBreaks(const SalvagedRecord& record) {
  std::string text;
  for (const std::string& stop : record.stops) {
    // The first stop gets the opening words and later ones are joined on: stops A and B give "its
    // data breaks at A; and at B".
    text += (text.empty() ? "its data breaks at " : "; and at ") + stop;
  }
  // A record can get here without a stop, for instance when only its fault is set; the count then
  // says that the data itself read whole.
  if (text.empty()) {
    const ObjectCounts counts = CountObjects(record.model);
    text = "its data reads whole (" +
           std::to_string(counts.properties + counts.resources) + " objects)";
  }
  return text;
}

namespace {

struct SalvageOptions {
  std::string db;
  std::string out;
  bool onlyDamaged = false;
};

int RunSalvage(const SalvageOptions& options) {
  Database db(options.db, Database::Mode::kReadOnly);
  const bool toStdout = options.out.empty() || options.out == "-";
  std::ofstream file;
  if (!toStdout) {
    // The records are the users' data: the file is its owner's alone.
    std::string why;
    if (!CreateOwnerOnlyFile(options.out, &why)) {
      throw ToolError("cannot create " + options.out + ": " + why);
    }
    // The stream need not set errno itself, so it is cleared to keep the error of an earlier call
    // out of the message.
    errno = 0;
    file.open(options.out, std::ios::binary | std::ios::trunc);
    if (!file) {
      throw ToolError("cannot write " + options.out + ": " +
                      std::strerror(errno));
    }
  }
  std::ostream& out = toStdout ? std::cout : file;
  size_t sound = 0;
  size_t damaged = 0;
  size_t kept = 0;
  for (const RecordEntry& entry : ListRecords(db)) {
    const std::string label = RecordLabel(entry.kind, entry.id);
    // A record listed with a fault skips the whole read and goes straight to the salvage.
    if (entry.fault.empty()) {
      try {
        const CollectionModel model = ReadRecordModel(db, entry);
        ++sound;
        if (!options.onlyDamaged) {
          out << DumpJson(RecordToJson(entry.kind, entry.id, model)) << '\n';
        }
        continue;
      } catch (const ToolError&) {
        // Its data does not read whole: salvaged below.
      }
    }
    const SalvagedRecord record = SalvageRecord(db, entry.kind, entry.id);
    ++damaged;
    const ObjectCounts counts = CountObjects(record.model);
    // Only objects of damaged records are counted here; sound records enter the closing note as a
    // number of records.
    kept += counts.properties + counts.resources;
    out << DumpJson(RecordToJson(entry.kind, entry.id, record.model)) << '\n';
    // Standard output is flushed before the line on standard error, so that the two keep their
    // order where both reach one terminal.
    std::cout.flush();
    std::cerr << "sefta: " << label << ": "
              << TerminalSafe(record.fault.empty()
                                  ? WhereItBreaks(record)
                                  : "the record does not load: " +
                                        record.fault + "; " +
                                        WhereItBreaks(record))
              << "; " << counts.properties + counts.resources
              << " objects salvaged\n";
  }
  if (toStdout) {
    const std::string failure = OutputFailure();
    if (!failure.empty()) throw ToolError(failure);
  } else {
    // Closing writes out what is still buffered, so a full disk may show only here. A stream that
    // failed earlier is not closed, and with errno at 0 the message goes without a reason.
    errno = 0;
    if (file) file.close();
    if (!file) {
      throw ToolError("cannot write " + options.out +
                      (errno != 0 ? ": " + std::string(std::strerror(errno))
                                  : std::string()));
    }
  }
  db.Close();
  if (!Quiet()) {
    // Beside the export on standard output, the note goes to standard
    // error.
    std::ostream& note = toStdout ? std::cerr : std::cout;
    note << "salvaged " << kept << (kept == 1 ? " object of " : " objects of ")
         << damaged << (damaged == 1 ? " damaged record" : " damaged records");
    if (!options.onlyDamaged) {
      note << " and " << sound
           << (sound == 1 ? " sound record" : " sound records") << " whole";
    }
    note << (toStdout ? "" : " to " + TerminalSafe(options.out)) << '\n';
  }
  return kExitOk;
}

}  // namespace

void AddSalvageCommand(CLI::App& app, Command& command) {
  // The parser writes into these options after this function has returned, so the callback shares
  // their ownership.
  auto options = std::make_shared<SalvageOptions>();
  CLI::App* sub = app.add_subcommand(
      "salvage",
      "Export what the records still hold, the objects before the fault of "
      "each damaged record included");
  AddDbOption(sub, options->db, false);
  sub->add_option("--out", options->out,
                  "the export file to write, '-' for standard output")
      ->required()
      ->type_name("FILE");
  sub->add_flag("--only-damaged", options->onlyDamaged,
                "write only the damaged records, not the sound ones");
  sub->footer(
      "The store is opened read-only and never changed. `sefta import` reads\n"
      "the export. Exit code 0 when it was written.\n"
      "Examples:\n"
      "  sefta salvage --db app.db --out rescued.jsonl\n"
      "  sefta salvage --db app.db --out - --only-damaged\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunSalvage(*options); };
  });
}

}  // namespace sefta_tool
