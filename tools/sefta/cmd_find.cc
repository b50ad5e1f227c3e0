// sefta find: the records whose collections hold a property or a resource
// (SeftaFindRecords), found as the library's own finds find them.
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "messages.h"
#include "table.h"
#include "text.h"
#include "value.h"

namespace sefta_tool {

namespace {

// The strings hold the parsed text, while the CLI::Option pointers tell whether an option was
// given at all. The text alone can't: an option left out and one given as "" both leave an empty
// string. The pointers are null until AddFindCommand sets them, and QueryOf calls count() on them,
// so it needs options that have been through that function.
struct FindOptions {
  std::string db;
  std::string property;
  std::string value;
  bool hidden = false;
  std::string resource;
  std::string workstation;
  std::string folder;
  std::string kind;
  bool json = false;
  CLI::Option* propertyOption = nullptr;
  CLI::Option* valueOption = nullptr;
  CLI::Option* resourceOption = nullptr;
  CLI::Option* workstationOption = nullptr;
  CLI::Option* folderOption = nullptr;
  CLI::Option* kindOption = nullptr;
};

// The context that RunFind hands to the search. NoteMatch fills it from inside the library call,
// and RunFind reads it once the call has returned.
struct Matches {
  std::vector<std::pair<RecordKind, int64_t>> records;
  std::exception_ptr failure;
};

// Called by SeftaFindRecords for a match. Growing the vector can throw, and an exception must not
// unwind through the library's frames, so it is parked in the context, the callback answers 1
// instead of 0, and RunFind throws it again on its own side of the call.
int NoteMatch(void* context, RecordKind kind, int64_t id) {
  auto* matches = static_cast<Matches*>(context);
  try {
    matches->records.emplace_back(kind, id);
    return 0;
  } catch (...) {
    matches->failure = std::current_exception();
    return 1;
  }
}

// The query of the command line; UsageError for a wrong combination.
SeftaRecordQuery QueryOf(const FindOptions& options,
                         std::optional<Variant>& value) {
  // count() is used rather than empty(), so `--property ""` still counts as a property search and
  // gets its own message below.
  const bool byProperty = options.propertyOption->count() > 0;
  const bool byResource = options.resourceOption->count() > 0 ||
                          options.workstationOption->count() > 0 ||
                          options.folderOption->count() > 0;
  // Equality catches both wrong cases at once: no criterion gives false == false, and `--property
  // Theme --folder /srv/share` gives true == true.
  if (byProperty == byResource) {
    throw UsageError(
        "give either --property NAME, or --resource NAME and/or "
        "--workstation TEXT or --folder TEXT");
  }
  // Value-initialised, so a criterion that the command line leaves out stays null or zero in the
  // query.
  SeftaRecordQuery query{};
  query.kind = SEFTA_KIND_ANY;
  if (options.kindOption->count() > 0) {
    // The result is empty for a name that is no kind. That is a usage error and does not fall back
    // to searching every kind.
    const std::optional<RecordKind> kind = KindFromName(options.kind);
    if (!kind) {
      throw UsageError("the kind '" + options.kind +
                       "' does not exist (group, user or slp-group)");
    }
    query.kind = *kind;
  }
  if (byProperty) {
    if (options.property.empty()) throw UsageError("--property needs a name");
    query.what = SEFTA_MATCH_PROPERTY;
    // The query borrows this text, as it does the other strings below, so `options` must stay
    // alive and unchanged until the search has ended.
    query.name = options.property.c_str();
    query.flags =
        options.hidden ? SEFTA_SEARCH_BY_NAME_ALT : SEFTA_SEARCH_BY_NAME;
    if (options.valueOption->count() > 0) {
      // The parsed value goes into the caller's optional because query.value points into it. A
      // local variable here would leave the returned query with a dangling pointer.
      value = ParseTypedValue(options.value);
      query.value = value->get();
    }
    return query;
  }
  // From here on the search is for a resource. An option that has no meaning for it is refused
  // rather than ignored, since the result would otherwise look as if it had been applied.
  if (options.valueOption->count() > 0 || options.hidden) {
    throw UsageError("--value and --hidden go with --property");
  }
  if (options.workstationOption->count() > 0 &&
      options.folderOption->count() > 0) {
    throw UsageError("give --workstation or --folder, not both");
  }
  // The three resource criteria are independent of each other in the query: `--folder /srv/share`
  // alone sets just the folder and leaves the name null.
  query.what = SEFTA_MATCH_RESOURCE;
  query.flags = SEFTA_SEARCH_BY_NAME;
  if (options.resourceOption->count() > 0) {
    if (options.resource.empty()) throw UsageError("--resource needs a name");
    query.name = options.resource.c_str();
  }
  if (options.workstationOption->count() > 0) {
    // Checked here so that a text that is too long ends as a usage error before the database is
    // opened: 259 passes, 260 is refused.
    if (options.workstation.size() > 259) {
      throw UsageError("--workstation takes at most 259 characters");
    }
    query.workstation = options.workstation.c_str();
  }
  if (options.folderOption->count() > 0) query.folder = options.folder.c_str();
  return query;
}

// Builds the query before it opens the database, so a wrong command line fails without touching
// the file. The exit code comes from the matches alone: unreadable records are reported but do not
// change it.
int RunFind(const FindOptions& options) {
  // Owns the value that query.value points to, so it is declared here, where it outlives the
  // search.
  std::optional<Variant> value;
  const SeftaRecordQuery query = QueryOf(options, value);
  Database db(options.db, Database::Mode::kReadOnly);
  Matches matches;
  uint32_t searched = 0;
  uint32_t unreadable = 0;
  // Made before the library call, because its Failures() supplies the causes if that call goes
  // wrong.
  const LibraryCall call;
  const SeftaStatus status = SeftaFindRecords(db.get(), &query, NoteMatch,
                                              &matches, &searched, &unreadable);
  // Tested before the status, so that the exception caught in NoteMatch is what gets reported and
  // not the status of a search whose callback failed.
  if (matches.failure) std::rethrow_exception(matches.failure);
  // SEFTA_NOT_FOUND is an ordinary outcome here: it goes on to the normal output with no matches
  // and ends in kExitNoRecord.
  if (status != SEFTA_OK && status != SEFTA_NOT_FOUND) {
    throw ToolError("cannot search " + db.path() + ": " + StatusText(status),
                    call.Failures());
  }
  db.Close();
  // The JSON object is written even without a match, with "matches" as an empty array, so a script
  // can parse the output in either case. The table is left out when it would have no rows.
  if (options.json) {
    Json json = Json::object();
    Json list = Json::array();
    for (const auto& [kind, id] : matches.records) {
      Json item = Json::object();
      item["kind"] = KindName(kind);
      item["id"] = JsonInteger(id);
      list.push_back(std::move(item));
    }
    json["matches"] = std::move(list);
    json["searched"] = searched;
    json["unreadable"] = unreadable;
    std::cout << DumpJson(json, 2) << '\n';
  } else if (!matches.records.empty()) {
    Table table({"KIND", "ID"});
    for (const auto& [kind, id] : matches.records) {
      table.AddRow({KindName(kind), std::to_string(id)});
    }
    table.Print(std::cout);
  }
  if (!options.json && !Quiet()) {
    std::cout << matches.records.size() << " of " << searched
              << (searched == 1 ? " record matches" : " records match")
              << '\n';
  }
  if (unreadable > 0) {
    // Standard output is flushed first so that the warning follows the results where both streams
    // go to the same place. The warning goes to standard error, which keeps JSON output parseable,
    // and Quiet() does not suppress it.
    std::cout.flush();
    std::cerr << "sefta: " << unreadable
              << (unreadable == 1 ? " record does" : " records do")
              << " not load and " << (unreadable == 1 ? "was" : "were")
              << " not searched; `sefta check` names the faults\n";
  }
  return matches.records.empty() ? kExitNoRecord : kExitOk;
}

}  // namespace

// The parser writes into the options after this function has returned, so they live in a
// shared_ptr that the callbacks keep alive.
void AddFindCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<FindOptions>();
  CLI::App* sub = app.add_subcommand(
      "find", "List the records that hold a property or a resource");
  AddDbOption(sub, options->db, false);
  options->propertyOption =
      sub->add_option("--property", options->property,
                      "records that hold a property of this name (in any "
                      "letter case)")
          ->type_name("NAME");
  options->valueOption =
      sub->add_option("--value", options->value,
                      "with --property: only where its value is this one, "
                      "of the same type (TYPE:TEXT as for set, or plain text)")
          ->type_name("VALUE");
  sub->add_flag("--hidden", options->hidden,
                "with --property: find hidden properties too");
  options->resourceOption =
      sub->add_option("--resource", options->resource,
                      "records that hold a resource group of this name")
          ->type_name("NAME");
  options->workstationOption =
      sub->add_option("--workstation", options->workstation,
                      "a resource with a member on this workstation (in any "
                      "letter case; '*' any member)")
          ->type_name("TEXT");
  options->folderOption =
      sub->add_option("--folder", options->folder,
                      "a resource with a member of this folder (in any "
                      "letter case; '*' any member)")
          ->type_name("TEXT");
  options->kindOption =
      sub->add_option("--kind", options->kind,
                      "only records of this kind: user, group or slp-group")
          ->type_name("KIND");
  sub->add_flag("--json", options->json, "write JSON instead of a table");
  sub->footer(
      "Exit code 0 when a record matched, 3 when none did.\n"
      "Examples:\n"
      "  sefta find --db app.db --property Theme\n"
      "  sefta find --db app.db --property Theme --value bstr:dark --json\n"
      "  sefta find --db app.db --resource Printer --workstation WS-1\n"
      "  sefta find --db app.db --folder /srv/share --kind user\n");
  // Parsing just stores the work in command.run. The inner lambda holds its own copy of the
  // shared_ptr, so the options last as long as the stored function. `command` is captured by
  // reference and must outlive the parse.
  sub->callback([&command, options] {
    command.run = [options] { return RunFind(*options); };
  });
}

}  // namespace sefta_tool
