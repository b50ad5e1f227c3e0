// sefta get and remove: one property or resource of a record. get writes
// one value (or one resource's fields) and nothing else, for scripts;
// remove takes one object out through the library's own removal
// (SeftaRemoveProp, SeftaRemoveRes) and saves the record.
#include <iostream>
#include <memory>

#include "commands.h"
#include "messages.h"
#include "text.h"

namespace sefta_tool {

namespace {

// --property NAME | --property-id N | --resource NAME | --resource-id N,
// with --workstation WS for a resource: exactly one object.
struct ObjectSelector {
  // The ids are kept as text, so that Resolve can parse the one that was given and name it in the
  // error ("property id" or "resource id").
  std::string property, propertyId, resource, resourceId, workstation;
  CLI::Option* propertyOption = nullptr;
  CLI::Option* propertyIdOption = nullptr;
  CLI::Option* resourceOption = nullptr;
  CLI::Option* resourceIdOption = nullptr;
  CLI::Option* workstationOption = nullptr;

  // Binds the members of this selector by reference and keeps the option pointers. The selector
  // must therefore stay at its address until parsing is done, and Resolve needs this call to have
  // come first.
  void AddTo(CLI::App* sub) {
    propertyOption =
        sub->add_option("--property", property, "the property of this name")
            ->type_name("NAME");
    propertyIdOption =
        sub->add_option("--property-id", propertyId, "the property of this id")
            ->type_name("N");
    resourceOption =
        sub->add_option("--resource", resource, "the resource of this name")
            ->type_name("NAME");
    resourceIdOption =
        sub->add_option("--resource-id", resourceId, "the resource of this id")
            ->type_name("N");
    workstationOption =
        sub->add_option("--workstation", workstation,
                        "the resource's member on this workstation (default: "
                        "the group's first member)")
            ->type_name("WS");
  }
};

// The checked form of an ObjectSelector, as Resolve returns it: one kind of object and one key.
// Matches reads it to compare, and the messages read its label.
struct Wanted {
  bool isProperty = true;
  std::optional<std::string> name;  // by name, else by id
  // Read when `name` is empty. With a name it stays 0 and takes no part in the comparison.
  int64_t id = 0;
  // Empty means that a member on any workstation will do. A value that is present is compared,
  // even if it is an empty text.
  std::optional<std::string> workstation;
  std::string label;  // "property 'Theme'", "resource id 100"
};

// Turns the options into one Wanted or throws a UsageError. It needs no database, so the commands
// call it before they open one.
Wanted Resolve(const ObjectSelector& selector) {
  // The sum covers too few and too many in one test: `--property Theme --resource-id 100` gives 2
  // and is refused, as is 0.
  const size_t given =
      selector.propertyOption->count() + selector.propertyIdOption->count() +
      selector.resourceOption->count() + selector.resourceIdOption->count();
  if (given != 1) {
    throw UsageError(
        "give exactly one of --property NAME, --property-id N, --resource "
        "NAME, --resource-id N");
  }
  Wanted wanted;
  wanted.isProperty = selector.propertyOption->count() > 0 ||
                      selector.propertyIdOption->count() > 0;
  // Comes after the count check, because isProperty says something about the whole selection only
  // once exactly one key is known to be given.
  if (wanted.isProperty && selector.workstationOption->count()) {
    throw UsageError("--workstation belongs to --resource and --resource-id");
  }
  if (selector.workstationOption->count()) {
    wanted.workstation = selector.workstation;
  }
  const char* what = wanted.isProperty ? "property" : "resource";
  // At most one of the two is given at this point, and isProperty tells which string holds it.
  // Otherwise the key is an id, and the id text of the same kind is the one that was filled.
  if (selector.propertyOption->count() || selector.resourceOption->count()) {
    wanted.name = wanted.isProperty ? selector.property : selector.resource;
    wanted.label = std::string(what) + " '" + DisplayNarrow(*wanted.name) + "'";
  } else {
    wanted.id =
        ParseId(wanted.isProperty ? selector.propertyId : selector.resourceId,
                std::string(what) + " id");
    wanted.label = std::string(what) + " id " + std::to_string(wanted.id);
  }
  // The workstation is added to the label so that an error names the full condition, as in
  // "resource 'Printer' on WS-1". The resource may well exist on another workstation.
  if (wanted.workstation) {
    wanted.label += " on " + DisplayNarrow(*wanted.workstation);
  }
  return wanted;
}

// Compares the kind first, so a property and a resource with the same name or id are not confused.
// An object that is not a PropertyObject is read as a ResourceObject. Names are compared through
// SameName and ids by value.
bool Matches(const StoredObject& object, const Wanted& wanted) {
  if (const auto* property = std::get_if<PropertyObject>(&object)) {
    if (!wanted.isProperty) return false;
    return wanted.name ? SameName(property->name, *wanted.name)
                       : property->id == wanted.id;
  }
  if (wanted.isProperty) return false;
  const auto& resource = std::get<ResourceObject>(object);
  const bool key = wanted.name ? SameName(resource.name, *wanted.name)
                               : resource.id == wanted.id;
  // Without a workstation the key alone decides. As FindObject returns the first hit, that picks
  // the first member of the group.
  return key && (!wanted.workstation ||
                 SameName(resource.workstation, *wanted.workstation));
}

// The first object that matches, in element order; appended buffers are
// searched after the elements before them, as `show` lists them, when
// `inBuffers` holds.
const StoredObject* FindObject(const CollectionModel& model,
                               const Wanted& wanted, bool inBuffers) {
  // An element with an appended buffer is either searched through the recursion or skipped. Its
  // own objects are not looked at in either case.
  for (const Element& element : model.elements) {
    if (element.buffer) {
      if (!inBuffers) continue;
      if (const StoredObject* found =
              FindObject(*element.buffer, wanted, true)) {
        return found;
      }
      continue;
    }
    for (const StoredObject& object : element.objects) {
      // The pointer leads into the model, so the model must outlive it and must not change.
      // RunRemove also relies on this address to find the element again.
      if (Matches(object, wanted)) return &object;
    }
  }
  return nullptr;
}

// ---- get -------------------------------------------------------------------

struct GetOptions {
  std::string db;
  RecordSelector record;
  ObjectSelector object;
  bool json = false;
};

// Writes the one object and nothing around it, so that a script can take the output as it is.
// Messages and failures leave as a ToolError instead.
int RunGet(const GetOptions& options) {
  const auto [kind, id] = options.record.Resolve();
  const Wanted wanted = Resolve(options.object);
  Database db(options.db, Database::Mode::kReadOnly);
  // The model is a decoded copy, which is why the database can be closed before the object is
  // searched for. A missing record has already ended in an exception here, so the message below is
  // about the object alone.
  const CollectionModel model = LoadRecordModel(db, kind, id);
  db.Close();
  // Appended buffers are included, so get can read an object that RunRemove refuses to remove.
  const StoredObject* found = FindObject(model, wanted, true);
  if (found == nullptr) {
    throw ToolError("no " + wanted.label + " in " + RecordLabel(kind, id));
  }
  // A script reads the text as it is; a terminal is shown it escaped.
  const bool terminal = StdoutIsTerminal();
  if (const auto* property = std::get_if<PropertyObject>(found)) {
    const VARIANT& value = *property->value.get();
    if (options.json) {
      std::cout << DumpJson(ValueToJson(value)) << '\n';
    } else {
      std::cout << (terminal ? DisplayValue(value) : PlainValue(value)) << '\n';
    }
    return kExitOk;
  }
  const auto& resource = std::get<ResourceObject>(*found);
  if (options.json) {
    Json json = Json::object();
    json["id"] = JsonInteger(resource.id);
    json["name"] = NarrowToJson(resource.name);
    json["level"] = resource.level;
    json["workstation"] = NarrowToJson(resource.workstation);
    json["folder"] = NarrowToJson(resource.folder);
    std::cout << DumpJson(json) << '\n';
    return kExitOk;
  }
  // A field without a value becomes an empty text rather than a missing line, so the output keeps
  // its five lines in the same order. JSON output does not come through here and needs no terminal
  // escaping.
  auto text = [terminal](const std::optional<std::string>& item) {
    if (!item) return std::string();
    return terminal ? DisplayNarrow(*item) : *item;
  };
  std::cout << "id\t" << resource.id << "\nname\t" << text(resource.name)
            << "\nworkstation\t" << text(resource.workstation) << "\nlevel\t"
            << resource.level << "\nfolder\t" << text(resource.folder) << '\n';
  return kExitOk;
}

// ---- remove ----------------------------------------------------------------

struct RemoveOptions {
  std::string db;
  RecordSelector record;
  ObjectSelector object;
};

// Works on the loaded collection between two snapshots: the first locates the object, the second
// shows what the library really took out. The record is saved only when the two differ, so each
// error before the save leaves the stored record as it was.
int RunRemove(const RemoveOptions& options) {
  const auto [kind, id] = options.record.Resolve();
  const Wanted wanted = Resolve(options.object);
  Database db(options.db, Database::Mode::kWriteExisting);
  // The last argument demands an existing record: a missing one throws instead of yielding a new,
  // empty collection.
  Collection collection = LoadForChange(db, kind, id, true);
  // `found` and `first` point into this snapshot, and the comparison after the removal needs it
  // too, so it must stay unchanged to the end.
  const CollectionModel before = ModelOf(collection.get());
  // The removals reach the collection's own elements, not appended
  // buffers.
  const StoredObject* found = FindObject(before, wanted, false);
  const std::string label = RecordLabel(kind, id);
  if (found == nullptr) {
    // The second search, now with the buffers, serves the message alone: it tells an object that
    // is nowhere from one that sits where remove does not reach.
    throw ToolError("no " + wanted.label + " in " + label +
                    (FindObject(before, wanted, true) != nullptr
                         ? " outside its appended buffers, which remove does "
                           "not change"
                         : ""));
  }
  // The library finds an element by its first object's key (name, or id)
  // and removes it whole, so the first object of the found one's element
  // is what it is given.
  const StoredObject* first = found;
  // Compared by address, not by key, because another element may hold an object with the same
  // name. If an element holds Theme and then FontSize and FontSize was asked for, `first` becomes
  // Theme, the library is given "Theme", and both properties go.
  for (const Element& element : before.elements) {
    for (const StoredObject& object : element.objects) {
      if (&object == found) first = &element.objects.front();
    }
  }
  SeftaStatus status = SEFTA_OK;
  const LibraryCall call;
  if (const auto* property = std::get_if<PropertyObject>(first)) {
    // By name with 0x40, which reaches hidden properties too; a property
    // without a name only by its id.
    status = property->name ? SeftaRemoveProp(collection.get(), property->id,
                                              property->name->c_str(),
                                              SEFTA_SEARCH_BY_NAME_ALT)
                            : SeftaRemoveProp(collection.get(), property->id,
                                              nullptr, SEFTA_SEARCH_BY_ID);
  } else {
    // The workstation passed on is that of the element's first member, which can differ from the
    // one asked for. It is null when that member has none.
    const auto& resource = std::get<ResourceObject>(*first);
    const char* workstation =
        resource.workstation ? resource.workstation->c_str() : nullptr;
    status = resource.name
                 ? SeftaRemoveRes(collection.get(), resource.id,
                                  resource.name->c_str(), workstation,
                                  SEFTA_SEARCH_BY_NAME)
                 : SeftaRemoveRes(collection.get(), resource.id, nullptr,
                                  workstation, SEFTA_SEARCH_BY_ID);
  }
  // 8 from SeftaRemoveProp: removed, though its key was not cached.
  const bool removedProperty = wanted.isProperty && status == SEFTA_NOT_FOUND;
  // The exception for SEFTA_NOT_FOUND holds for properties. For a resource that status is still an
  // error.
  if (status != SEFTA_OK && !removedProperty) {
    throw ToolError(label + ": the library does not remove the " +
                        wanted.label + ": " + StatusText(status) +
                        "; nothing was saved",
                    call.Failures());
  }
  // The status alone is not taken as proof, all the more as SEFTA_NOT_FOUND has just been let
  // through for a property. Comparing the snapshots shows whether anything is gone.
  const CollectionModel after = ModelOf(collection.get());
  const std::vector<TopLevelObject> removed = ObjectsOnlyIn(before, after);
  if (removed.empty()) {
    throw ToolError(label + ": the library removed nothing for the " +
                    wanted.label + "; nothing was saved");
  }
  // The first step that changes the database. Everything above worked on the collection in memory.
  db.Save(collection.get(), kind, id);
  db.Close();
  if (!Quiet()) {
    // Lists what was found missing in the second snapshot, which can be more than was asked for:
    // joined properties or the other members of a group.
    std::cout << label << ": removed " << TerminalSafe(DescribeObjects(removed))
              << "; saved in " << TerminalSafe(db.path()) << '\n';
  }
  return kExitOk;
}

}  // namespace

// Both selectors bind to members inside the shared options, so these must already be at their
// final address when AddTo runs. That is why they are created on the heap first.
void AddGetCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<GetOptions>();
  CLI::App* sub = app.add_subcommand(
      "get",
      "Write one property's value, or one resource's fields, and nothing else");
  AddDbOption(sub, options->db, false);
  options->record.AddTo(sub);
  options->object.AddTo(sub);
  sub->add_flag("--json", options->json,
                "write the value (or the resource) as JSON");
  sub->footer(
      "A property's value is written as `show` shows it (12, true, en-GB,\n"
      "2024-05-01); a resource as lines of a field name, a tab and its value.\n"
      "Examples:\n"
      "  sefta get --db app.db --user 4711 --property FontSize\n"
      "  sefta get --db app.db --user 4711 --resource Printer --workstation "
      "WS-FRONT\n");
  // Runs during parsing, and stores the work without doing it. RunGet, and with it the check for
  // exactly one record and one object, comes when command.run is called.
  sub->callback([&command, options] {
    command.run = [options] { return RunGet(*options); };
  });
}

// Registers the same two selectors as get, so an object that get has shown can be named to remove
// with the same options.
void AddRemoveCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<RemoveOptions>();
  CLI::App* sub = app.add_subcommand(
      "remove", "Remove one property or resource from a record and save it");
  AddDbOption(sub, options->db, false);
  options->record.AddTo(sub);
  options->object.AddTo(sub);
  sub->footer(
      "The library removes a property with its element (the properties\n"
      "joined to it) and a resource with its whole group.\n"
      "Examples:\n"
      "  sefta remove --db app.db --user 4711 --property FontSize\n"
      "  sefta remove --db app.db --user 4711 --resource-id 100\n");
  sub->callback([&command, options] {
    command.run = [options] { return RunRemove(*options); };
  });
}

}  // namespace sefta_tool
