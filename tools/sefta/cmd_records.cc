// sefta list, show and delete: records as a whole; and what the
// subcommands share to choose and load a record.
#include <iostream>
#include <memory>

#include "commands.h"
#include "messages.h"
#include "table.h"
#include "text.h"
#include "view.h"

namespace sefta_tool {

namespace {

// ---- list ------------------------------------------------------------------

struct ListOptions {
  std::string db;
  bool json = false;
};

// Builds the JSON item and the table row side by side in one pass. A record that does not read
// gets a row with its fault and the loop goes on; the failure is raised at the end, after the
// whole list has been written.
int RunList(const ListOptions& options) {
  Database db(options.db, Database::Mode::kReadOnly);
  const std::vector<RecordEntry> records = ListRecords(db);
  Json list = Json::array();
  Table table({"KIND", "ID", "SIZE", "PROPERTIES", "RESOURCES", "NOTE"});
  size_t unreadable = 0;
  for (const RecordEntry& entry : records) {
    Json item = Json::object();
    item["kind"] = KindName(entry.kind);
    item["id"] = JsonInteger(entry.id);
    if (entry.fault.empty()) {
      item["size"] = entry.size;
    } else {
      item["size"] = nullptr;  // a record that does not load has no size
    }
    // The question marks are what the table shows if the counting below throws.
    std::string properties = "?", resources = "?", note;
    try {
      // Both counts come from one finished call, so a fault in loading or decoding leaves no row
      // with one count known and the other not.
      const ObjectCounts counts =
          CountObjects(DecodeCollection(LoadRecordBytes(db, entry)));
      properties = std::to_string(counts.properties);
      resources = std::to_string(counts.resources);
      item["properties"] = counts.properties;
      item["resources"] = counts.resources;
      item["corrupt"] = nullptr;
      // LoadRecordModel treats a record of 0 or 1 bytes as a collection without content too, so
      // the two commands agree on what is empty.
      if (entry.size <= 1) note = "empty";
    } catch (const ToolError& error) {
      // Faults reported as a ToolError are counted and listed. Other exceptions, such as running
      // out of memory, still end the command.
      ++unreadable;
      note = std::string("corrupt: ") + error.what();
      // Null is written instead of leaving the keys out, so that each item in the array has the
      // same keys whether the record reads or not.
      item["properties"] = nullptr;
      item["resources"] = nullptr;
      item["corrupt"] = error.what();
    }
    list.push_back(std::move(item));
    table.AddRow({KindName(entry.kind), std::to_string(entry.id),
                  entry.fault.empty() ? std::to_string(entry.size) : "?",
                  properties, resources, TerminalSafe(note)});
  }
  // An empty database gives an empty array in JSON but a sentence in text, where a table with just
  // its heading would say little.
  if (options.json) {
    std::cout << DumpJson(list, 2) << '\n';
  } else if (records.empty()) {
    std::cout << "no records in " << TerminalSafe(db.path()) << '\n';
  } else {
    table.Print(std::cout);
    if (!Quiet()) {
      std::cout << records.size()
                << (records.size() == 1 ? " record" : " records") << " in "
                << TerminalSafe(db.path()) << '\n';
    }
  }
  db.Close();
  // Thrown after the output, so the caller gets the full list and still sees the command fail if
  // even one record is corrupt.
  if (unreadable > 0) {
    throw ToolError(std::to_string(unreadable) + " of " +
                    std::to_string(records.size()) +
                    " records do not read; `sefta check` names the faults");
  }
  return kExitOk;
}

// ---- show ------------------------------------------------------------------

struct ShowOptions {
  std::string db;
  RecordSelector record;
  bool json = false;
};

// Loads and decodes the record first and prints afterwards, so a corrupt record ends in an error
// without half of its output.
int RunShow(const ShowOptions& options) {
  const auto [kind, id] = options.record.Resolve();
  Database db(options.db, Database::Mode::kReadOnly);
  uint32_t size = 0;
  // `size` receives the stored byte count, not that of the content after a record of one byte has
  // been taken as empty.
  const CollectionModel model = LoadRecordModel(db, kind, id, &size);
  db.Close();
  if (options.json) {
    Json json = Json::object();
    json["kind"] = KindName(kind);
    json["id"] = JsonInteger(id);
    json["size"] = size;
    // Kept in a named variable because items() refers to the object it is called on. Calling it on
    // the temporary would let the loop read a destroyed value.
    const Json content = CollectionToShowJson(model);
    // Puts the content's keys beside kind, id and size, so the output is one flat object. A
    // content key with one of those names would replace the value set above.
    for (const auto& [key, value] : content.items()) json[key] = value;
    std::cout << DumpJson(json, 2) << '\n';
    return kExitOk;
  }
  std::cout << RecordLabel(kind, id) << " (" << size << " bytes)\n";
  PrintCollection(std::cout, model);
  return kExitOk;
}

// ---- delete ----------------------------------------------------------------

struct DeleteOptions {
  std::string db;
  RecordSelector record;
};

int RunDelete(const DeleteOptions& options) {
  const auto [kind, id] = options.record.Resolve();
  Database db(options.db, Database::Mode::kWriteExisting);
  // SeftaDeleteById answers 6 for a missing record and a failure alike; the
  // load tells them apart first. A record that is there but does not load
  // is deleted all the same: the library removes it without reading it.
  bool missing = false;
  try {
    // Three outcomes meet here: a value means the record is there, an empty result means it is
    // missing, and an exception means it is there but does not load. The last leaves `missing`
    // false, so the deletion goes ahead.
    missing = !db.TryLoad(kind, id).has_value();
  } catch (const ToolError&) {
  }
  // Thrown outside the try block, so that the handler above cannot swallow it.
  if (missing) throw NoRecord(db, kind, id);
  const LibraryCall call;
  const SeftaStatus status = SeftaDeleteById(db.get(), nullptr, 0, kind, id, 0);
  if (status != SEFTA_OK) {
    // The cause from the storage is preferred as the more telling one. The text of the status
    // stands in when there is none.
    std::string cause = StorageCause(call.Failures());
    if (cause.empty()) cause = StatusText(status);
    throw ToolError("cannot delete " + RecordLabel(kind, id) + " from " +
                        db.path() + ": " + cause,
                    call.Failures());
  }
  db.Close();
  if (!Quiet()) {
    std::cout << "deleted " << RecordLabel(kind, id) << " from "
              << TerminalSafe(db.path()) << '\n';
  }
  return kExitOk;
}

}  // namespace

// Must run before Resolve and Given, which both read the option pointers set here. The texts are
// bound by reference, so the selector must not move between this call and the parse.
void RecordSelector::AddTo(CLI::App* app) {
  userOption_ = app->add_option("--user", user_, "the record of this user id")
                    ->type_name("ID");
  groupOption_ =
      app->add_option("--group", group_, "the record of this group id")
          ->type_name("ID");
  slpGroupOption_ = app->add_option("--slp-group", slpGroup_,
                                    "the record of this SLP group id")
                        ->type_name("ID");
}

// Parses the id of the chosen kind alone and passes its name to ParseId for the message. The final
// return needs no test of its own, since with exactly one option given and the first two ruled out
// it must be the SLP group.
std::pair<RecordKind, int64_t> RecordSelector::Resolve() const {
  const size_t given =
      userOption_->count() + groupOption_->count() + slpGroupOption_->count();
  // `--user 4711 --group 12` gives 2 and is refused like an empty choice, rather than letting one
  // option silently win.
  if (given != 1) {
    throw UsageError(
        "give exactly one of --user ID, --group ID, --slp-group ID");
  }
  if (userOption_->count()) return {SEFTA_KIND_USER, ParseId(user_, "user id")};
  if (groupOption_->count())
    return {SEFTA_KIND_GROUP, ParseId(group_, "group id")};
  return {SEFTA_KIND_SLP_GROUP, ParseId(slpGroup_, "SLP group id")};
}

// Answers without throwing and without checking the choice: it is true for two options as well,
// which Resolve would still refuse.
bool RecordSelector::Given() const {
  return userOption_->count() + groupOption_->count() +
             slpGroupOption_->count() >
         0;
}

// `created` changes the help text and nothing else; the mode in which the database is opened is
// chosen where it is opened. `db` is bound by reference and must live until the parse is done.
void AddDbOption(CLI::App* sub, std::string& db, bool created) {
  sub->add_option("--db", db,
                  created ? "the database file or connection text (a file "
                            "is created when missing)"
                          : "the database file or connection text")
      ->required()
      ->type_name("FILE");
}

// Separates a missing record, which throws NoRecord, from one whose bytes do not decode, which
// throws a ToolError that names the record and keeps the original causes.
CollectionModel LoadRecordModel(const Database& db, RecordKind kind, int64_t id,
                                uint32_t* size) {
  std::optional<std::vector<char>> bytes = db.TryLoad(kind, id);
  if (!bytes) throw NoRecord(db, kind, id);
  // Taken before the bytes may be cleared below, so the caller learns the stored size: a record of
  // one byte reports 1, although it decodes as empty.
  if (size != nullptr) *size = static_cast<uint32_t>(bytes->size());
  // A record this short holds no collection to decode. Clearing it hands the decoder an empty
  // input instead of a single stray byte.
  if (bytes->size() <= 1) bytes->clear();
  try {
    // Only the decoding is inside the try block. An error from TryLoad passes through unchanged
    // and is not labelled as corruption.
    return DecodeCollection(*bytes);
  } catch (const ToolError& error) {
    throw ToolError(RecordLabel(kind, id) + " is corrupt: " + error.what(),
                    error.causes());
  }
}

// Takes an entry from a listing instead of a kind and id. Unlike LoadRecordModel it has the
// loading inside the try block too, so a load that throws a ToolError is also reported as a
// corrupt record.
CollectionModel ReadRecordModel(const Database& db, const RecordEntry& entry) {
  try {
    return DecodeCollection(LoadRecordBytes(db, entry));
  } catch (const ToolError& error) {
    throw ToolError(
        RecordLabel(entry.kind, entry.id) + " is corrupt: " + error.what(),
        error.causes());
  }
}

Collection LoadForChange(const Database& db, RecordKind kind, int64_t id,
                         bool mustExist, bool* existed) {
  ImpHandle loaded = nullptr;
  const LibraryCall call;
  const SeftaStatus status = SeftaTryLoadImpById(db.get(), &loaded, kind, id);
  // Set before any exception below, so the caller's flag is valid even when this throws. It is
  // also true for a record that is there but does not load.
  if (existed != nullptr) *existed = status != SEFTA_NOT_FOUND;
  if (status == SEFTA_NOT_FOUND) {
    if (mustExist) throw NoRecord(db, kind, id);
    // The one path that yields a new collection: the record is known to be missing and the caller
    // allows that.
    return Collection::Create();
  }
  // A success without a handle counts as a failure too, so that no null handle reaches the
  // Collection.
  if (status != SEFTA_OK || loaded == nullptr) {
    // Never a new collection here: saving it would replace the record that
    // did not load.
    const std::vector<std::string> failures = call.Failures();
    const std::string cause = StorageCause(failures);
    // Without a cause in the storage the record itself is blamed ("is corrupt"); with one the
    // message says that it does not load and why.
    throw ToolError(RecordLabel(kind, id) +
                        (cause.empty() ? " is corrupt" : " does not load: " + cause) +
                        " (" + StatusText(status) +
                        "); it is left unchanged: `sefta check` names the "
                        "fault",
                    failures);
  }
  return Collection(loaded);
}

// Serialises the collection and decodes the bytes again, which gives a model independent of the
// handle. RunRemove depends on that: its first snapshot must not follow the changes made to the
// collection afterwards.
CollectionModel ModelOf(ImpHandle collection) {
  void* buffer = nullptr;
  uint32_t size = 0;
  const LibraryCall call;
  const SeftaStatus status = SeftaSerialize(collection, &buffer, &size);
  if (status != SEFTA_OK || buffer == nullptr) {
    throw ToolError("the collection does not serialize: " + StatusText(status),
                    call.Failures());
  }
  // The bytes are copied out so that the library's buffer can be freed before decoding, which may
  // throw.
  std::vector<char> bytes;
  try {
    bytes.assign(static_cast<char*>(buffer), static_cast<char*>(buffer) + size);
  } catch (...) {
    // Allocating the copy can fail. The buffer belongs to the library's allocator, so it is handed
    // back here, with its size, before the exception goes on.
    SeftaFree(buffer, size);
    throw;
  }
  SeftaFree(buffer, size);
  return DecodeCollection(bytes);
}

void AddListCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* sub = app.add_subcommand(
      "list", "List every record: kind, id, size, properties and resources");
  AddDbOption(sub, options->db, false);
  sub->add_flag("--json", options->json,
                "write one JSON array of the records instead of a table");
  sub->footer(
      "Examples:\n  sefta list --db app.db\n  sefta list --db app.db --json\n");
  // The command is stored here and run later, so parsing and its errors are finished before
  // RunList opens the database.
  sub->callback([&command, options] {
    command.run = [options] { return RunList(*options); };
  });
}

// Registers show with a record selector. That exactly one record is named is not checked by the
// parser but by RecordSelector::Resolve when RunShow starts.
void AddShowCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<ShowOptions>();
  CLI::App* sub = app.add_subcommand(
      "show", "Show one collection: its properties and resources");
  AddDbOption(sub, options->db, false);
  options->record.AddTo(sub);
  sub->add_flag("--json", options->json, "write JSON instead of tables");
  sub->footer(
      "Examples:\n  sefta show --db app.db --user 4711\n"
      "  sefta show --db app.db --group 12 --json\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunShow(*options); };
  });
}

void AddDeleteCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<DeleteOptions>();
  CLI::App* sub =
      app.add_subcommand("delete", "Delete the whole record of one id");
  AddDbOption(sub, options->db, false);
  options->record.AddTo(sub);
  sub->footer("Example:\n  sefta delete --db app.db --slp-group 3\n");
  // The copied shared_ptr keeps the parsed record and path alive after this function has returned,
  // until RunDelete uses them.
  sub->callback([&command, options] {
    command.run = [options] { return RunDelete(*options); };
  });
}

}  // namespace sefta_tool
