// sefta effective: a user's effective profile, the records of its SLP
// groups, groups and the user applied in that order by the library
// (SeftaBuildEffective), shown with the record each value came from.
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <utility>

#include "commands.h"
#include "messages.h"
#include "table.h"
#include "text.h"
#include "view.h"

namespace sefta_tool {

namespace {

// Has the library merge several records into one collection and shows which record each value came
// from. Layers puts the ids into an array in the order of application, and an index into that
// array stands for a record from then on: CollectSource files such indexes by the position of each
// object, and LayerLabel and LayerJson turn them back into records. The build also leaves a status
// in the layers, which BuildFailure uses to pick the record to blame and RunEffective to tell
// found records from absent ones. One walk over the result fills both the JSON and the tables.
struct EffectiveOptions {
  std::string db;
  std::vector<std::string> slpGroups;
  std::vector<std::string> groups;
  std::string user;
  // Null until AddEffectiveCommand sets it, and Layers uses it without a test. Its count tells a
  // --user that was not given from one given with an empty value.
  CLI::Option* userOption = nullptr;
  std::string mode = "override";
  bool json = false;
};

// The records in the order they are applied: the SLP groups, then the
// groups, each kind in the order given, then the user.
std::vector<SeftaLayer> Layers(const EffectiveOptions& options) {
  // The command line may mix the options freely: --user 4711 --group 12 --group 7 --slp-group 3
  // becomes SLP group 3, group 12, group 7, user 4711.
  std::vector<SeftaLayer> layers;
  for (const std::string& id : options.slpGroups) {
    layers.push_back({SEFTA_KIND_SLP_GROUP, ParseId(id, "SLP group id"), 0});
  }
  for (const std::string& id : options.groups) {
    layers.push_back({SEFTA_KIND_GROUP, ParseId(id, "group id"), 0});
  }
  if (options.userOption->count() > 0) {
    layers.push_back({SEFTA_KIND_USER, ParseId(options.user, "user id"), 0});
  }
  if (layers.empty()) {
    throw UsageError(
        "give at least one of --user ID, --group ID, --slp-group ID");
  }
  return layers;
}

// Indexes into the vector from Layers. The defaults stand for an object whose source was not
// reported.
struct Source {
  uint32_t layer = SEFTA_LAYER_NONE;
  uint32_t levelLayer = SEFTA_LAYER_NONE;
  uint32_t workstationLayer = SEFTA_LAYER_NONE;
};
using Sources = std::map<std::pair<uint32_t, uint32_t>, Source>;

// The key is the object's element and its member position within it, the pair that RunEffective
// looks up later. A second report for the same position would replace the first. The context must
// be a Sources that outlives the build.
int CollectSource(void* context, const SeftaEffectiveObject* object) {
  (*static_cast<Sources*>(context))[{object->object->element,
                                     object->object->member}] =
      Source{object->layer, object->levelLayer, object->workstationLayer};
  return 0;
}

// An index outside the vector shows as "-" instead of being used to read from it.
std::string LayerLabel(const std::vector<SeftaLayer>& layers, uint32_t layer) {
  if (layer >= layers.size()) return "-";
  return RecordLabel(layers[layer].kind, layers[layer].id);
}

// The counterpart of LayerLabel for JSON: an index outside the vector becomes null.
Json LayerJson(const std::vector<SeftaLayer>& layers, uint32_t layer) {
  if (layer >= layers.size()) return nullptr;
  Json json = Json::object();
  json["kind"] = KindName(layers[layer].kind);
  json["id"] = JsonInteger(layers[layer].id);
  return json;
}

// Only an absent text becomes "-"; an empty one is present and goes through DisplayNarrow.
std::string Shown(const std::optional<std::string>& text) {
  return text ? DisplayNarrow(*text) : "-";
}

// The longest result is "0x" with eight digits and the terminating zero, 11 characters, so the
// buffer has room. 20 gives "0x14".
std::string HexFlags(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", value);
  return buffer;
}

// "group 2", or "group 2; level from user 3" for a resource whose level or
// workstation a later record changed.
std::string ResourceSource(const std::vector<SeftaLayer>& layers,
                           const Source& source) {
  std::string text = LayerLabel(layers, source.layer);
  // Compares indexes, not ids. With the layers group 2 and user 3, the source 0, 0, 1 adds nothing
  // here and gives "group 2; workstation from user 3".
  if (source.levelLayer != source.layer) {
    text += "; level from " + LayerLabel(layers, source.levelLayer);
  }
  if (source.workstationLayer != source.layer) {
    text += "; workstation from " + LayerLabel(layers, source.workstationLayer);
  }
  return text;
}

// What stopped the build, in the command's words.
ToolError BuildFailure(const Database& db, const std::vector<SeftaLayer>& layers,
                       uint32_t flags, SeftaStatus status,
                       const std::vector<std::string>& failures) {
  // The first layer whose status is none of these three is the one named. An absent record is no
  // failure, so it is passed over.
  for (const SeftaLayer& layer : layers) {
    if (layer.status == SEFTA_OK || layer.status == SEFTA_NOT_FOUND ||
        layer.status == SEFTA_CANNOT) {
      continue;
    }
    const std::string label = RecordLabel(layer.kind, layer.id);
    if (layer.status == SEFTA_EXISTS) {
      return ToolError(label + " holds an object of a name that an earlier "
                               "record holds already, which add mode " +
                           ModeName(flags) + " refuses",
                       failures);
    }
    // Here the status of the whole build decides, while the layer only supplies the record to
    // name. Without a storage cause among the failures, the record itself is called corrupt.
    if (status == SEFTA_REPOSITORY_FAILURE) {
      const std::string cause = StorageCause(failures);
      return ToolError(
          label + (cause.empty() ? " is corrupt" : " does not load: " + cause) +
              " (" + StatusText(status) + "); `sefta check` names the fault",
          failures);
    }
    return ToolError("cannot apply " + label + " from " + db.path() + ": " +
                         StatusText(status),
                     failures);
  }
  // Reached when no layer's status explains the failure, so the message names the database alone.
  return ToolError("cannot build the effective profile from " + db.path() +
                       ": " + StatusText(status),
                   failures);
}

int RunEffective(const EffectiveOptions& options) {
  // Not const, because the library writes each layer's status into this array, and both the error
  // path and the output read it.
  std::vector<SeftaLayer> layers = Layers(options);
  // The search flag is added to whichever mode was chosen, so that objects of different records
  // are matched by name.
  const uint32_t flags = ParseMode(options.mode) | SEFTA_SEARCH_BY_NAME;
  Database db(options.db, Database::Mode::kReadOnly);
  Collection effective = Collection::Create();
  Sources sources;
  {
    // Its Failures() must be read inside this block, before it goes out of scope.
    const LibraryCall call;
    const SeftaStatus status = SeftaBuildEffective(
        db.get(), effective.get(), layers.data(),
        static_cast<uint32_t>(layers.size()), flags, &CollectSource, &sources);
    if (status != SEFTA_OK) {
      throw BuildFailure(db, layers, flags, status, call.Failures());
    }
  }
  // The merged collection is in memory, so from here on the database is needed only for its path.
  db.Close();
  bool anyFound = false;
  for (const SeftaLayer& layer : layers) {
    anyFound = anyFound || layer.status == SEFTA_OK;
  }
  // Absent records are skipped one by one, and it is an error only when none was found. With
  // --user 1 and --group 2 both absent, the message names "group 2, user 1", the order of
  // application.
  if (!anyFound) {
    std::string named;
    for (const SeftaLayer& layer : layers) {
      named += (named.empty() ? "" : ", ") + RecordLabel(layer.kind, layer.id);
    }
    throw ToolError("no record for any of " + named + " in " + db.path(),
                    kExitNoRecord);
  }

  const CollectionModel model = ModelOf(effective.get());
  // The objects as `sefta show --json` writes them, in the same order as
  // the walk below, each given its sources.
  Json content = CollectionToShowJson(model);
  // The model mixes both kinds while the JSON keeps them in separate arrays, so each kind has its
  // own counter: property, resource, property go to properties 0, resources 0 and properties 1. A
  // counter that missed an object would give every later one the wrong source.
  size_t nextProperty = 0, nextResource = 0;
  Table propertyTable({"GROUP", "ID", "NAME", "TYPE", "VALUE", "FLAGS",
                       "CATEGORY", "SOURCE"});
  Table resourceTable(
      {"GROUP", "ID", "NAME", "WORKSTATION", "LEVEL", "FOLDER", "SOURCE"});
  for (size_t e = 0; e < model.elements.size(); ++e) {
    const Element& element = model.elements[e];
    for (size_t m = 0; m < element.objects.size(); ++m) {
      // The two loop indexes have to mean the same as the element and member that CollectSource
      // stored. A position that was not reported gets a default Source here.
      const Source source = sources[{static_cast<uint32_t>(e),
                                     static_cast<uint32_t>(m)}];
      if (const auto* property =
              std::get_if<PropertyObject>(&element.objects[m])) {
        const VARIANT& value = *property->value.get();
        content["properties"][nextProperty++]["source"] =
            LayerJson(layers, source.layer);
        propertyTable.AddRow(
            {std::to_string(e), std::to_string(property->id),
             Shown(property->name), TypeName(V_VT(&value)),
             DisplayValue(value), HexFlags(property->flags),
             property->category ? DisplayWide(property->category->data(),
                                              property->category->size())
                                : "-",
             LayerLabel(layers, source.layer)});
      } else {
        const auto& resource = std::get<ResourceObject>(element.objects[m]);
        Json& json = content["resources"][nextResource++];
        json["source"] = LayerJson(layers, source.layer);
        json["levelSource"] = LayerJson(layers, source.levelLayer);
        json["workstationSource"] = LayerJson(layers, source.workstationLayer);
        resourceTable.AddRow({std::to_string(e), std::to_string(resource.id),
                              Shown(resource.name), Shown(resource.workstation),
                              std::to_string(resource.level),
                              Shown(resource.folder),
                              ResourceSource(layers, source)});
      }
    }
  }

  if (options.json) {
    Json json = Json::object();
    json["mode"] = ModeName(flags);
    Json layerList = Json::array();
    for (const SeftaLayer& layer : layers) {
      Json item = Json::object();
      item["kind"] = KindName(layer.kind);
      item["id"] = JsonInteger(layer.id);
      // True only for SEFTA_OK, so a record that was skipped as absent still appears in the list,
      // with false.
      item["found"] = layer.status == SEFTA_OK;
      layerList.push_back(std::move(item));
    }
    json["layers"] = std::move(layerList);
    // The arrays can be moved out because this branch returns and content is not used again.
    json["properties"] = std::move(content["properties"]);
    json["resources"] = std::move(content["resources"]);
    std::cout << DumpJson(json, 2) << '\n';
    return kExitOk;
  }
  std::cout << "effective profile (add mode " << ModeName(flags) << "):";
  for (size_t i = 0; i < layers.size(); ++i) {
    std::cout << (i == 0 ? " " : ", ")
              << RecordLabel(layers[i].kind, layers[i].id)
              << (layers[i].status == SEFTA_NOT_FOUND ? " (no record)" : "");
  }
  std::cout << '\n';
  std::cout << "  Properties:";
  if (propertyTable.empty()) {
    std::cout << " none\n";
  } else {
    std::cout << '\n';
    propertyTable.Print(std::cout, "    ");
  }
  std::cout << "  Resources:";
  if (resourceTable.empty()) {
    std::cout << " none\n";
  } else {
    std::cout << '\n';
    resourceTable.Print(std::cout, "    ");
  }
  return kExitOk;
}

}  // namespace

void AddEffectiveCommand(CLI::App& app, Command& command) {
  auto options = std::make_shared<EffectiveOptions>();
  CLI::App* sub = app.add_subcommand(
      "effective",
      "Show a user's effective profile: its SLP groups, groups and own "
      "record applied in order, with the record each value came from");
  AddDbOption(sub, options->db, false);
  // The option object belongs to the CLI11 app, so the app must still exist when Layers asks for
  // its count.
  options->userOption =
      sub->add_option("--user", options->user, "the user's record, applied last")
          ->type_name("ID");
  // Repeated options are collected in the order given, but only within their own vector; how
  // --group and --slp-group were interleaved is not kept. The ids stay text until Layers parses
  // them.
  sub->add_option("--group", options->groups,
                  "a group's record, applied after the SLP groups; "
                  "repeatable, applied in the order given")
      ->type_name("ID");
  sub->add_option("--slp-group", options->slpGroups,
                  "an SLP group's record, applied first; repeatable, applied "
                  "in the order given")
      ->type_name("ID");
  sub->add_option("--mode", options->mode,
                  "the add mode that settles a name an earlier record holds "
                  "(default override)")
      ->type_name("MODE");
  sub->add_flag("--json", options->json, "write JSON instead of tables");
  sub->footer(
      "A record that is not there is skipped; one that does not load fails\n"
      "the command. See docs/command.md for how each add mode settles a\n"
      "name that an earlier record holds.\n"
      "\n"
      "Examples:\n"
      "  sefta effective --db app.db --user 4711 --group 12 --group 7\n"
      "  sefta effective --db app.db --user 4711 --slp-group 3 --json\n");
  // Parsing only stores the closure, so a wrong id or a missing layer is reported when the command
  // runs.
  sub->callback([&command, options] {
    command.run = [options] { return RunEffective(*options); };
  });
}

}  // namespace sefta_tool
