// sefta set: one property or resource added to a record's collection
// through the library's add functions, and the truth of what the add did:
// the collection is read before and after the add, and the report names
// what was stored, kept, overridden, merged or refused.
#include <iostream>
#include <memory>

#include "commands.h"
#include "messages.h"
#include "text.h"

namespace sefta_tool {

namespace {

// Adds one object to a record's collection and reports the effect by comparing models of the
// collection, not by trusting the returned status alone. RunSet checks the arguments first, then
// loads the collection, models it, makes the add, models it again and hands both models to
// Compare. Compare sorts the difference into an Outcome, whose changed flag also decides whether
// the record is saved. ParseMode and ModeName translate the low four bits of the flags word
// between text and number. The CLI::Option pointers in the options tell an option that was not
// given from one given with an empty text.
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

// Both directions use this table: ParseMode looks up a name in it, ModeName a number. A mode
// missing here can still be given and shown as a number.
constexpr std::pair<const char*, uint32_t> kModes[] = {
    {"join", SEFTA_ADD_JOIN},         {"exclusive", SEFTA_ADD_EXCLUSIVE},
    {"override", SEFTA_ADD_OVERRIDE}, {"append", SEFTA_ADD_APPEND},
    {"separate", SEFTA_ADD_SEPARATE}, {"keep", SEFTA_ADD_KEEP}};

}  // namespace

// Declared in commands.h: `sefta effective` reads --mode the same way.
uint32_t ParseMode(const std::string& text) {
  // Names are tried first and must match exactly; any other text has to be a number.
  for (const auto& [name, mode] : kModes) {
    if (text == name) return mode;
  }
  // 16 is one above the highest mode and stands for "not a number": when ParseU32 throws, the
  // value stays 16 and the range check below refuses it, so both kinds of bad text get the message
  // that lists the names.
  uint32_t mode = 16;
  try {
    mode = ParseU32(text, "add mode");
  } catch (const UsageError&) {
  }
  if (mode > 15) {
    throw UsageError("bad add mode '" + text +
                     "': a name (join, exclusive, override, append, separate, "
                     "keep) or a number from 0 to 15");
  }
  return mode;
}

// Takes a whole flags word and looks at bits 0-3 alone: the default 0x13 of a resource gives 3,
// which is "override". A value without a name comes back as its decimal number.
std::string ModeName(uint32_t flags) {
  for (const auto& [name, mode] : kModes) {
    if ((flags & 0xF) == mode) return name;
  }
  return std::to_string(flags & 0xF);
}

namespace {

// A text given on the command line: names, workstations, folders and
// values all must be UTF-8, as the JSON of export and import is.
void RequireUtf8(const std::string& text, const std::string& what) {
  if (!IsValidUtf8(text)) {
    throw UsageError("bad " + what + ": the text is not UTF-8");
  }
}

struct MaxIdContext {
  // Tells a collection without objects from one whose highest id is 0, since max is 0 in both.
  bool any = false;
  int64_t max = 0;
};

int NoteId(void* context, const SeftaObjectView* view) {
  auto* ids = static_cast<MaxIdContext*>(context);
  // Views of other kinds are passed over, so their ids do not push up the next free one.
  if (view->what == SEFTA_VIEW_PROPERTY || view->what == SEFTA_VIEW_RESOURCE) {
    // The first object sets max whatever its id, which matters for negative ids: with -5 as the
    // only id, max becomes -5 and NextId gives -4, where a plain comparison with the initial 0
    // would have kept 0.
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
  // Adding one to INT64_MAX would overflow a signed number, which is undefined, so the command
  // asks for an explicit id instead.
  if (ids.max == INT64_MAX)
    throw ToolError("no id is free above the highest one; give --id");
  return ids.max + 1;
}

// ---- What the add did ------------------------------------------------------

std::string HexFlags(uint32_t flags) {
  // The longest text is "0x", eight hex digits and the closing zero, 11 bytes in all.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", flags);
  return buffer;
}

bool IsProperty(const TopLevelObject& item) {
  return std::holds_alternative<PropertyObject>(*item.object);
}

// Returns a reference into the object passed in, so the result must not outlive it.
const std::optional<std::string>& NameOf(const StoredObject& object) {
  if (const auto* property = std::get_if<PropertyObject>(&object)) {
    return property->name;
  }
  return std::get<ResourceObject>(object).name;
}

struct Outcome {
  bool changed = false;
  std::string text;  // what happened, for the report
};

// Compares the collection before and after the add of `added` (the object
// the command asked for) and says what the add did.
Outcome Compare(const CollectionModel& beforeModel,
                const CollectionModel& afterModel, bool isProperty,
                const std::string& asked,
                const std::optional<std::string>& name, uint32_t flags) {
  // The two calls differ in the order of their arguments: objects only in the later model were
  // added, those only in the earlier one were removed. An object whose content changed shows up in
  // both lists, once as it is and once as it was.
  const std::vector<TopLevelObject> added =
      ObjectsOnlyIn(afterModel, beforeModel);
  const std::vector<TopLevelObject> removed =
      ObjectsOnlyIn(beforeModel, afterModel);
  // Objects of the same kind and name that were there before the add. They do not decide whether
  // anything changed, but let the report name what was kept or what the new object now stands
  // beside. Without a name the list stays empty.
  std::vector<TopLevelObject> sameName;
  for (const TopLevelObject& item : TopLevelObjects(beforeModel)) {
    if (IsProperty(item) == isProperty &&
        name && SameName(NameOf(*item.object), *name)) {
      sameName.push_back(item);
    }
  }
  std::string mode =
      " (add mode " + ModeName(flags) + ", flags " + HexFlags(flags) + ")";
  const uint32_t addMode = flags & 0xF;
  // With these two modes the report on a resource adds why no merge took place, whichever outcome
  // follows, because the note becomes part of the mode text that ends each sentence.
  if (!isProperty && (addMode == SEFTA_ADD_JOIN || addMode == SEFTA_ADD_KEEP)) {
    mode +=
        "; this mode merges a resource into its group through a merge "
        "callback, and the command has none";
  }
  Outcome outcome;
  outcome.changed = !added.empty() || !removed.empty();
  // The add can return SEFTA_OK and still leave the collection as it was. That case is settled
  // first, so the tests below can rely on at least one added or removed object.
  if (!outcome.changed) {
    outcome.text =
        sameName.empty()
            ? "nothing changed: the " + asked + " was not stored" + mode
            : "kept the existing " + DescribeObjects(sameName) + "; the " +
                  asked + " was not stored" + mode;
    return outcome;
  }
  // A changed level appears as one resource removed and one added with the same id and
  // workstation, for example level 2 out and level 5 in. This has to be tested before the general
  // override below, which matches the same counts and would report two separate objects.
  if (added.size() == 1 && removed.size() == 1 && !isProperty) {
    const auto& was = std::get<ResourceObject>(*removed[0].object);
    const auto& now = std::get<ResourceObject>(*added[0].object);
    if (was.id == now.id && was.workstation == now.workstation) {
      outcome.text = "overrode the level of the " +
                     DescribeObject(*removed[0].object) + ": it is now " +
                     std::to_string(now.level) + mode;
      return outcome;
    }
  }
  // One object came in and at least one went out: the new one took their place.
  if (added.size() == 1 && !removed.empty()) {
    outcome.text = "stored " + DescribeObject(*added[0].object) +
                   ", which overrode " + DescribeObjects(removed) + mode;
    return outcome;
  }
  // Nothing was removed, so the object is new. It either joined an element that holds other
  // objects, stands beside objects of its name, or stands alone, and the tests run in that order
  // so that a merge is reported ahead of a shared name.
  if (added.size() == 1 && removed.empty()) {
    const TopLevelObject& placed = added[0];
    std::vector<TopLevelObject> members;
    for (const TopLevelObject& item : TopLevelObjects(afterModel)) {
      // Both the placed object and the items come from the later model, so an item in the same
      // element that is not the placed object itself is a fellow member.
      if (item.element == placed.element && item.object != placed.object)
        members.push_back(item);
    }
    if (!members.empty()) {
      outcome.text = "merged " + DescribeObject(*placed.object) +
                     " into the element of " + DescribeObjects(members) + mode;
    } else if (!sameName.empty()) {
      outcome.text = "stored " + DescribeObject(*placed.object) +
                     " beside the existing " + DescribeObjects(sameName) + mode;
    } else {
      outcome.text = "stored " + DescribeObject(*placed.object) + mode;
    }
    return outcome;
  }
  // What is left has a number of added objects other than one, so lists are described instead of a
  // single object.
  outcome.text = "added " + DescribeObjects(added);
  if (!removed.empty())
    outcome.text += ", which overrode " + DescribeObjects(removed);
  outcome.text += mode;
  return outcome;
}

int RunSet(const SetOptions& options) {
  const auto [kind, id] = options.record.Resolve();
  const bool isProperty = options.propertyOption->count() > 0;
  // The two flags are equal both when neither option was given and when both were, so this one
  // test refuses either mistake.
  if (isProperty == (options.resourceOption->count() > 0)) {
    throw UsageError("give either --property NAME=VALUE or --resource NAME");
  }
  std::string name;
  Variant value;
  if (isProperty) {
    // An option of the other kind of object is refused rather than ignored, so that nobody takes
    // it to have had an effect.
    if (options.workstationOption->count() || options.levelOption->count() ||
        options.folderOption->count()) {
      throw UsageError(
          "--workstation, --level and --folder belong to --resource");
    }
    // The first equals sign ends the name, so the value may contain more of them: "A=b=c" is the
    // name "A" with the value "b=c". A sign in first place would leave the name empty and is
    // refused.
    const size_t equals = options.property.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw UsageError("bad --property '" + options.property +
                       "': write NAME=VALUE, e.g. FontSize=i4:12");
    }
    name = options.property.substr(0, equals);
    RequireUtf8(name, "property name");
    value = ParseTypedValue(options.property.substr(equals + 1));
  } else {
    if (options.categoryOption->count()) {
      throw UsageError("--category belongs to --property");
    }
    if (!options.workstationOption->count() || !options.levelOption->count()) {
      throw UsageError("--resource needs --workstation WS and --level L");
    }
    name = options.resource;
    RequireUtf8(name, "resource name");
    RequireUtf8(options.workstation, "--workstation");
    if (options.folderOption->count()) RequireUtf8(options.folder, "--folder");
  }
  int32_t level = 0;
  if (!isProperty) {
    const int64_t parsed = ParseId(options.level, "level");
    // The level may be written signed or unsigned, so the range runs from INT32_MIN to UINT32_MAX.
    // Both forms end in the same 32 bits: 4294967295 becomes -1, and the report shows it as -1.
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
  // The order matters: --flags replaces the whole word, then --mode replaces only bits 0-3 of the
  // result. With --flags 0x13 and --mode 1 the word is 0x10 | 1 = 0x11; --mode alone keeps the
  // higher bits of the default.
  if (options.flagsOption->count()) flags = ParseU32(options.flags, "flags");
  if (options.modeOption->count())
    flags = (flags & ~0xFu) | ParseMode(options.mode);
  std::optional<int64_t> objectId;
  if (options.idOption->count()) objectId = ParseId(options.id, "--id");

  // The checks of the arguments all come before this line, so a usage error leaves the database
  // unopened.
  Database db(options.db, Database::Mode::kCreate);
  bool existed = false;
  Collection collection = LoadForChange(db, kind, id, false, &existed);
  // The highest id is looked up only when --id is missing, so an explicit id still works in a
  // collection where nothing is free above the highest one.
  const int64_t newId = objectId ? *objectId : NextId(collection.get());
  // This has to be taken before the add, which changes the collection in place; the later model is
  // compared with it.
  const CollectionModel before = ModelOf(collection.get());

  std::string asked;
  SeftaStatus status = SEFTA_OK;
  const LibraryCall call;
  if (isProperty) {
    // The variant with a category is chosen by whether --category was given, so an empty text is
    // passed on as an empty category and not dropped.
    status = category
                 ? SeftaAddPropertyEx1(collection.get(), newId, name.c_str(),
                                       value.get(), flags, category->c_str())
                 : SeftaAddProperty(collection.get(), newId, name.c_str(),
                                    value.get(), flags);
    asked = "property '" + DisplayNarrow(name) +
            "' = " + DisplayValue(*value.get()) + " (" +
            TypeName(V_VT(value.get())) + ")";
  } else {
    // A folder that was not given goes in as null, one given as an empty text as an empty string.
    // The cast returns the level to its unsigned form without changing its bits.
    status = SeftaAddResEx(
        collection.get(), newId, name.c_str(), options.workstation.c_str(),
        options.folderOption->count() ? options.folder.c_str() : nullptr,
        static_cast<uint32_t>(level), flags);
    asked = "resource '" + DisplayNarrow(name) + "' on " +
            DisplayNarrow(options.workstation) + ", level " +
            std::to_string(level);
  }
  const std::string label = RecordLabel(kind, id);
  // This and the next two tests throw before the save, which is why their messages can say that
  // nothing was saved.
  if (status == SEFTA_EXISTS) {
    throw ToolError(label + ": refused the " + asked +
                        ": an object of that name exists and the add mode is "
                        "exclusive; nothing was saved",
                    call.Failures());
  }
  if (status == SEFTA_MERGED) {
    throw ToolError(label + ": the merge callback settled the " + asked +
                        ", which was not stored; nothing was saved",
                    call.Failures());
  }
  if (status != SEFTA_OK) {
    throw ToolError(label + ": the library refuses the " + asked + ": " +
                        StatusText(status) + "; nothing was saved",
                    call.Failures());
  }
  // The later model is a temporary that lives until Compare has returned. The outcome holds just a
  // flag and a text of its own, so nothing refers to that model afterwards.
  const Outcome outcome = Compare(before, ModelOf(collection.get()), isProperty,
                                  asked, name, flags);
  // A record that did not exist is saved even when the add changed nothing. The report below tests
  // the same condition and must stay in step with it.
  if (outcome.changed || !existed) db.Save(collection.get(), kind, id);
  db.Close();
  if (!Quiet()) {
    std::cout << label << ": " << TerminalSafe(outcome.text) << "; "
              << (outcome.changed || !existed
                      ? "saved in " + TerminalSafe(db.path())
                      : std::string("the record is unchanged"))
              << '\n';
  }
  return kExitOk;
}

}  // namespace

void AddSetCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<SetOptions>();
  CLI::App* sub = app.add_subcommand(
      "set", "Add a property or a resource to a collection and save it");
  AddDbOption(sub, options->db, true);
  options->record.AddTo(sub);
  // The returned options are kept because RunSet asks for their count() once parsing is done.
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
      "It reports what the add did: stored, kept the existing object,\n"
      "overrode, merged, or refused (exit code 1).\n"
      "Examples:\n"
      "  sefta set --db app.db --user 4711 --property FontSize=i4:12\n"
      "  sefta set --db app.db --user 4711 --property Language=en-GB "
      "--category Display\n"
      "  sefta set --db app.db --group 7 --resource Printer --workstation WS-1 "
      "--level 2\n"
      "See docs/command.md for the value syntax and the add modes.\n");
  // Parsing only stores the work in command.run. The stored function holds its own share of the
  // options, which keeps the parsed texts alive until it runs.
  sub->callback([&command, options] {
    command.run = [options] { return RunSet(*options); };
  });
}

}  // namespace sefta_tool
