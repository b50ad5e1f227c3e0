// sefta list, show, set and delete: one record at a time.
#include <iostream>
#include <memory>

#include "commands.h"
#include "table.h"
#include "text.h"
#include "view.h"

namespace sefta_tool {

namespace {

// ---- list ------------------------------------------------------------------

struct ListOptions {
  std::string db;
};

int RunList(const ListOptions& options) {
  Database db(options.db, Database::Mode::kReadOnly);
  const std::vector<RecordEntry> records = ListRecords(db);
  if (records.empty()) {
    std::cout << "no records in " << db.path() << '\n';
    return kExitOk;
  }
  Table table({"KIND", "ID", "SIZE", "PROPERTIES", "RESOURCES", "NOTE"});
  size_t unreadable = 0;
  for (const RecordEntry& entry : records) {
    std::string properties = "?", resources = "?", note;
    try {
      const ObjectCounts counts =
          CountObjects(DecodeCollection(LoadRecordBytes(db, entry)));
      properties = std::to_string(counts.properties);
      resources = std::to_string(counts.resources);
      if (entry.size <= 1) note = "empty";
    } catch (const ToolError& error) {
      ++unreadable;
      note = std::string("corrupt: ") + error.what();
    }
    table.AddRow({KindName(entry.kind), std::to_string(entry.id),
                  entry.fault.empty() ? std::to_string(entry.size) : "?",
                  properties, resources, note});
  }
  table.Print(std::cout);
  std::cout << records.size() << (records.size() == 1 ? " record" : " records")
            << " in " << db.path() << '\n';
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

int RunShow(const ShowOptions& options) {
  const auto [kind, id] = options.record.Resolve();
  Database db(options.db, Database::Mode::kReadOnly);
  uint32_t size = 0;
  const CollectionModel model = LoadRecordModel(db, kind, id, &size);
  if (options.json) {
    Json json = Json::object();
    json["kind"] = KindName(kind);
    json["id"] = id;
    json["size"] = size;
    const Json content = CollectionToShowJson(model);
    for (const auto& [key, value] : content.items()) json[key] = value;
    std::cout << json.dump(2) << '\n';
    return kExitOk;
  }
  std::cout << RecordLabel(kind, id) << " (" << size << " bytes)\n";
  PrintCollection(std::cout, model);
  return kExitOk;
}

// ---- set -------------------------------------------------------------------

struct SetOptions {
  std::string db;
  RecordSelector record;
  std::string property;  // NAME=VALUE
  std::string category;
  std::string resource;
  std::string workstation;
  std::string level;
  std::string folder;
  std::string id;
  std::string flags;
  std::string mode;
  CLI::Option* propertyOption = nullptr;
  CLI::Option* categoryOption = nullptr;
  CLI::Option* resourceOption = nullptr;
  CLI::Option* workstationOption = nullptr;
  CLI::Option* levelOption = nullptr;
  CLI::Option* folderOption = nullptr;
  CLI::Option* idOption = nullptr;
  CLI::Option* flagsOption = nullptr;
  CLI::Option* modeOption = nullptr;
};

uint32_t ParseMode(const std::string& text) {
  static constexpr std::pair<const char*, uint32_t> kModes[] = {
      {"join", SEFTA_ADD_JOIN},         {"exclusive", SEFTA_ADD_EXCLUSIVE},
      {"override", SEFTA_ADD_OVERRIDE}, {"append", SEFTA_ADD_APPEND},
      {"separate", SEFTA_ADD_SEPARATE}, {"keep", SEFTA_ADD_KEEP}};
  for (const auto& [name, mode] : kModes) {
    if (text == name) return mode;
  }
  const uint32_t mode = ParseU32(text, "add mode");
  if (mode > 15) {
    throw UsageError("bad add mode '" + text +
                     "': a name (join, exclusive, override, append, separate, "
                     "keep) or a number from 0 to 15");
  }
  return mode;
}

struct MaxIdContext {
  bool any = false;
  int64_t max = 0;
};

int NoteId(void* context, const SeftaObjectView* view) {
  auto* ids = static_cast<MaxIdContext*>(context);
  if (view->what == SEFTA_VIEW_PROPERTY || view->what == SEFTA_VIEW_RESOURCE) {
    if (!ids->any || view->id > ids->max) ids->max = view->id;
    ids->any = true;
  }
  return 0;
}

// One more than the highest id of the collection's own objects; 1 for none.
int64_t NextId(ImpHandle collection) {
  MaxIdContext ids;
  const SeftaStatus status = SeftaForEachObject(collection, NoteId, &ids);
  if (status != SEFTA_OK) {
    throw ToolError("cannot read the collection: " + StatusText(status));
  }
  if (!ids.any) return 1;
  if (ids.max == INT64_MAX)
    throw ToolError("no id is free above the highest one; give --id");
  return ids.max + 1;
}

int RunSet(const SetOptions& options) {
  const auto [kind, id] = options.record.Resolve();
  const bool isProperty = options.propertyOption->count() > 0;
  if (isProperty == (options.resourceOption->count() > 0)) {
    throw UsageError("give either --property NAME=VALUE or --resource NAME");
  }
  std::string name;
  Variant value;
  if (isProperty) {
    if (options.workstationOption->count() || options.levelOption->count() ||
        options.folderOption->count()) {
      throw UsageError(
          "--workstation, --level and --folder belong to --resource");
    }
    const size_t equals = options.property.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw UsageError("bad --property '" + options.property +
                       "': write NAME=VALUE, e.g. FontSize=i4:12");
    }
    name = options.property.substr(0, equals);
    value = ParseTypedValue(options.property.substr(equals + 1));
  } else {
    if (options.categoryOption->count()) {
      throw UsageError("--category belongs to --property");
    }
    if (!options.workstationOption->count() || !options.levelOption->count()) {
      throw UsageError("--resource needs --workstation WS and --level L");
    }
    name = options.resource;
  }
  int32_t level = 0;
  if (!isProperty) {
    const int64_t parsed = ParseId(options.level, "level");
    if (parsed < INT32_MIN || parsed > static_cast<int64_t>(UINT32_MAX)) {
      throw UsageError("bad level '" + options.level +
                       "': out of the range of 32 bits");
    }
    level = static_cast<int32_t>(static_cast<uint32_t>(parsed));
  }
  std::optional<std::wstring> category;
  if (options.categoryOption->count()) {
    category = WideFromUtf8(options.category);
    if (!category) throw UsageError("bad --category: the text is not UTF-8");
  }
  uint32_t flags = isProperty ? SEFTA_ADD_OVERRIDE
                              : SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME;
  if (options.flagsOption->count()) flags = ParseU32(options.flags, "flags");
  if (options.modeOption->count())
    flags = (flags & ~0xFu) | ParseMode(options.mode);
  std::optional<int64_t> objectId;
  if (options.idOption->count()) objectId = ParseId(options.id, "--id");

  Database db(options.db, Database::Mode::kCreate);
  const std::optional<RecordEntry> entry = FindRecord(db, kind, id);
  if (entry && !entry->fault.empty()) {
    throw ToolError(RecordLabel(kind, id) + " does not load (" + entry->fault +
                    "); it is left unchanged: `sefta delete` removes it");
  }
  Collection collection;
  if (entry && entry->size > 1) {
    ImpHandle loaded = nullptr;
    const SeftaStatus status = SeftaLoadImpById(db.get(), &loaded, kind, id);
    if (status != SEFTA_OK || loaded == nullptr) {
      throw ToolError(RecordLabel(kind, id) + " is corrupt (" +
                      StatusText(status) +
                      "); it is left unchanged: `sefta check` names the fault");
    }
    collection = Collection(loaded);
  } else {
    collection = Collection::Create();
  }
  const int64_t newId = objectId ? *objectId : NextId(collection.get());

  SeftaStatus status = SEFTA_OK;
  std::string what;
  if (isProperty) {
    status = category
                 ? SeftaAddPropertyEx1(collection.get(), newId, name.c_str(),
                                       value.get(), flags, category->c_str())
                 : SeftaAddProperty(collection.get(), newId, name.c_str(),
                                    value.get(), flags);
    what = "property '" + DisplayNarrow(name) +
           "' = " + DisplayValue(*value.get()) + " (" +
           TypeName(V_VT(value.get())) + ")";
  } else {
    status = SeftaAddResEx(
        collection.get(), newId, name.c_str(), options.workstation.c_str(),
        options.folderOption->count() ? options.folder.c_str() : nullptr,
        static_cast<uint32_t>(level), flags);
    what = "resource '" + DisplayNarrow(name) + "' on " +
           DisplayNarrow(options.workstation) + ", level " +
           std::to_string(level);
  }
  if (status == SEFTA_EXISTS) {
    throw ToolError("the " + what +
                    " is refused: an object of that name exists "
                    "and the add mode is exclusive");
  }
  if (status != SEFTA_OK && status != SEFTA_MERGED) {
    throw ToolError("the library refuses the " + what + ": " +
                    StatusText(status));
  }
  status = SeftaSaveImpById(db.get(), collection.get(), kind, id);
  if (status != SEFTA_OK) {
    throw ToolError("cannot save " + RecordLabel(kind, id) + ": " +
                    StatusText(status));
  }
  db.Close();
  std::cout << RecordLabel(kind, id) << ": " << what << ", id " << newId
            << ", flags 0x" << std::hex << std::uppercase << flags << std::dec
            << "; saved in " << ShownConnection(options.db) << '\n';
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
  if (!FindRecord(db, kind, id)) {
    throw ToolError("no " + RecordLabel(kind, id) + " in " + db.path());
  }
  const SeftaStatus status = SeftaDeleteById(db.get(), nullptr, 0, kind, id, 0);
  if (status != SEFTA_OK) {
    throw ToolError("cannot delete " + RecordLabel(kind, id) + ": " +
                    StatusText(status));
  }
  db.Close();
  std::cout << "deleted " << RecordLabel(kind, id) << " from "
            << ShownConnection(options.db) << '\n';
  return kExitOk;
}

}  // namespace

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

std::pair<RecordKind, int64_t> RecordSelector::Resolve() const {
  const size_t given =
      userOption_->count() + groupOption_->count() + slpGroupOption_->count();
  if (given != 1) {
    throw UsageError(
        "give exactly one of --user ID, --group ID, --slp-group ID");
  }
  if (userOption_->count()) return {SEFTA_KIND_USER, ParseId(user_, "user id")};
  if (groupOption_->count())
    return {SEFTA_KIND_GROUP, ParseId(group_, "group id")};
  return {SEFTA_KIND_SLP_GROUP, ParseId(slpGroup_, "SLP group id")};
}

CollectionModel LoadRecordModel(const Database& db, RecordKind kind, int64_t id,
                                uint32_t* size) {
  const std::optional<RecordEntry> entry = FindRecord(db, kind, id);
  if (!entry)
    throw ToolError("no " + RecordLabel(kind, id) + " in " + db.path());
  if (size != nullptr) *size = entry->size;
  return ReadRecordModel(db, *entry);
}

CollectionModel ReadRecordModel(const Database& db, const RecordEntry& entry) {
  try {
    return DecodeCollection(LoadRecordBytes(db, entry));
  } catch (const ToolError& error) {
    throw ToolError(RecordLabel(entry.kind, entry.id) +
                    " is corrupt: " + error.what());
  }
}

void AddListCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* sub = app.add_subcommand(
      "list", "List every record: kind, id, size, properties and resources");
  sub->add_option("--db", options->db, "the database file")
      ->required()
      ->type_name("FILE");
  sub->footer("Example:\n  sefta list --db app.db\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunList(*options); };
  });
}

void AddShowCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<ShowOptions>();
  CLI::App* sub = app.add_subcommand(
      "show", "Show one collection: its properties and resources");
  sub->add_option("--db", options->db, "the database file")
      ->required()
      ->type_name("FILE");
  options->record.AddTo(sub);
  sub->add_flag("--json", options->json, "write JSON instead of tables");
  sub->footer(
      "Examples:\n  sefta show --db app.db --user 4711\n"
      "  sefta show --db app.db --group 12 --json\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunShow(*options); };
  });
}

void AddSetCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<SetOptions>();
  CLI::App* sub = app.add_subcommand(
      "set", "Add a property or a resource to a collection and save it");
  sub->add_option("--db", options->db,
                  "the database file (created when missing)")
      ->required()
      ->type_name("FILE");
  options->record.AddTo(sub);
  options->propertyOption =
      sub->add_option(
             "--property", options->property,
             "the property to add; VALUE is TYPE:TEXT (i4:42, r8:0.5, "
             "bool:true, date:2024-05-01, bstr:text, ...) or plain text")
          ->type_name("NAME=VALUE");
  options->categoryOption = sub->add_option("--category", options->category,
                                            "the property's category")
                                ->type_name("TEXT");
  options->resourceOption =
      sub->add_option("--resource", options->resource, "the resource to add")
          ->type_name("NAME");
  options->workstationOption =
      sub->add_option("--workstation", options->workstation,
                      "the resource's workstation")
          ->type_name("WS");
  options->levelOption =
      sub->add_option("--level", options->level, "the resource's level")
          ->type_name("L");
  options->folderOption =
      sub->add_option("--folder", options->folder, "the resource's folder")
          ->type_name("F");
  options->idOption = sub->add_option("--id", options->id,
                                      "the object's id (default: one above the "
                                      "highest in the collection)")
                          ->type_name("N");
  options->flagsOption =
      sub->add_option("--flags", options->flags,
                      "the whole flags word of the add (default: 0x3 for a "
                      "property, 0x13 for a resource)")
          ->type_name("F");
  options->modeOption =
      sub->add_option("--mode", options->mode,
                      "the add mode, bits 0-3 of the flags: join, exclusive, "
                      "override, append, separate, keep or 0-15")
          ->type_name("MODE");
  sub->footer(
      "Examples:\n"
      "  sefta set --db app.db --user 4711 --property FontSize=i4:12\n"
      "  sefta set --db app.db --user 4711 --property Language=en-GB "
      "--category Display\n"
      "  sefta set --db app.db --group 7 --resource Printer --workstation WS-1 "
      "--level 2\n"
      "See docs/command.md for the value syntax and the add modes.\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunSet(*options); };
  });
}

void AddDeleteCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<DeleteOptions>();
  CLI::App* sub = app.add_subcommand("delete", "Delete the record of one id");
  sub->add_option("--db", options->db, "the database file")
      ->required()
      ->type_name("FILE");
  options->record.AddTo(sub);
  sub->footer("Example:\n  sefta delete --db app.db --slp-group 3\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunDelete(*options); };
  });
}

}  // namespace sefta_tool
