/*
 * Presents a collection as two tables or as one JSON object, and turns that JSON back into the
 * export form. Both views start from the same depth-first flattening, which gives each stored
 * object its element number and the path of appended buffers leading to it. The way back places
 * each JSON object in a tree of levels by that path and number, then writes the tree out
 * recursively. Input faults on the way back are thrown as ToolError carrying the caller's `where`
 * prefix.
 */
#include "view.h"

#include <cstdio>
#include <limits>
#include <map>
#include <memory>

#include "table.h"
#include "text.h"
#include "tool.h"

namespace sefta_tool {

namespace {

// `object` points into the model that was flattened, so a Placed must not outlive that model or a
// change to its elements.
struct Placed {
  std::vector<uint32_t> buffers;  // appended buffers leading to the object
  uint32_t group;
  const StoredObject* object;
};

// `path` is one vector shared by the whole recursion, and each Placed takes its own copy. Buffers
// and object groups count in the same numbering, and an element without objects adds nothing to
// `out`, so the numbers seen there can have gaps.
void Flatten(const CollectionModel& model, std::vector<uint32_t>& path,
             std::vector<Placed>& out) {
  for (size_t i = 0; i < model.elements.size(); ++i) {
    const Element& element = model.elements[i];
    const auto group = static_cast<uint32_t>(i);
    if (element.buffer) {
      path.push_back(group);
      Flatten(*element.buffer, path, out);
      // Undoes the push, so that later siblings do not carry this buffer's number in their path.
      path.pop_back();
      continue;
    }
    for (const StoredObject& object : element.objects) {
      out.push_back(Placed{path, group, &object});
    }
  }
}

std::vector<Placed> FlattenAll(const CollectionModel& model) {
  std::vector<Placed> placed;
  std::vector<uint32_t> path;
  Flatten(model, path, placed);
  return placed;
}

// Buffers {2, 0} with group 1 give "2.0.1"; a top-level object in group 1 gives just "1".
std::string GroupLabel(const Placed& placed) {
  std::string label;
  for (uint32_t buffer : placed.buffers) label += std::to_string(buffer) + ".";
  return label + std::to_string(placed.group);
}

std::string Hex(uint32_t value) {
  char buffer[16];
  // The longest result, "0xFFFFFFFF" with its terminator, takes 11 bytes.
  std::snprintf(buffer, sizeof buffer, "0x%X", value);
  return buffer;
}

std::string Shown(const std::optional<std::string>& text) {
  return text ? DisplayNarrow(*text) : "-";
}

}  // namespace

void PrintCollection(std::ostream& out, const CollectionModel& model,
                     const std::string& indent) {
  const std::vector<Placed> placed = FlattenAll(model);
  Table properties(
      {"GROUP", "ID", "NAME", "TYPE", "VALUE", "FLAGS", "CATEGORY"});
  Table resources({"GROUP", "ID", "NAME", "WORKSTATION", "LEVEL", "FOLDER"});
  bool buffered = false;
  for (const Placed& item : placed) {
    // Stays set once one row has a dotted label, so the closing note appears only when a label
    // needs it.
    buffered = buffered || !item.buffers.empty();
    if (const auto* property = std::get_if<PropertyObject>(item.object)) {
      const VARIANT& value = *property->value.get();
      properties.AddRow({GroupLabel(item), std::to_string(property->id),
                         Shown(property->name), TypeName(V_VT(&value)),
                         DisplayValue(value), Hex(property->flags),
                         property->category
                             ? DisplayWide(property->category->data(),
                                           property->category->size())
                             : "-"});
    } else {
      const auto& resource = std::get<ResourceObject>(*item.object);
      resources.AddRow({GroupLabel(item), std::to_string(resource.id),
                        Shown(resource.name), Shown(resource.workstation),
                        std::to_string(resource.level),
                        Shown(resource.folder)});
    }
  }
  out << indent << "Properties:";
  if (properties.empty()) {
    out << " none\n";
  } else {
    out << '\n';
    properties.Print(out, indent + "  ");
  }
  out << indent << "Resources:";
  if (resources.empty()) {
    out << " none\n";
  } else {
    out << '\n';
    resources.Print(out, indent + "  ");
  }
  if (buffered) {
    out << indent
        << "(a group written a.b lies in the buffer appended as group a)\n";
  }
}

Json CollectionToShowJson(const CollectionModel& model) {
  Json properties = Json::array();
  Json resources = Json::array();
  for (const Placed& item : FlattenAll(model)) {
    Json json = Json::object();
    json["group"] = item.group;
    json["buffer"] = item.buffers;
    if (const auto* property = std::get_if<PropertyObject>(item.object)) {
      json["id"] = JsonInteger(property->id);
      json["name"] = NarrowToJson(property->name);
      // ValueToJson throws for an unsupported type, so one such property makes the whole call fail
      // rather than drop a row.
      json["value"] = ValueToJson(*property->value.get());
      json["flags"] = property->flags;
      json["category"] = WideToJson(property->category);
      properties.push_back(std::move(json));
    } else {
      const auto& resource = std::get<ResourceObject>(*item.object);
      json["id"] = JsonInteger(resource.id);
      json["name"] = NarrowToJson(resource.name);
      json["level"] = resource.level;
      json["workstation"] = NarrowToJson(resource.workstation);
      json["folder"] = NarrowToJson(resource.folder);
      resources.push_back(std::move(json));
    }
  }
  Json json = Json::object();
  json["properties"] = std::move(properties);
  json["resources"] = std::move(resources);
  return json;
}

namespace {

// The elements of one collection level of a `show --json` object, by their
// number: each the objects of one element or a nested level (a buffer).
struct ShowLevel {
  // A number may be a key in only one of the two maps. PlaceShown enforces this from both sides,
  // and LevelToJson relies on it, as a number in both would lose its objects.
  std::map<uint32_t, Json> objects;
  std::map<uint32_t, std::unique_ptr<ShowLevel>> buffers;
};

// The range is checked before the cast, so a negative number or one above 4294967295 throws
// instead of wrapping.
uint32_t PlaceNumber(const Json& json, const std::string& where) {
  return static_cast<uint32_t>(
      JsonIntegerIn(json, where, 0, std::numeric_limits<uint32_t>::max()));
}

// Walks down from `top`, creating missing levels: buffer [2, 0] with group 1 lands in objects[1]
// of the level at buffers[2], then buffers[0]. A missing "buffer" means the top level, like an
// empty one.
void PlaceShown(ShowLevel& top, const Json& object, const char* objectClass,
                const std::string& where) {
  if (!object.is_object()) throw ToolError(where + ": an object is expected");
  ShowLevel* level = &top;
  if (object.contains("buffer")) {
    const Json& path = object["buffer"];
    if (!path.is_array()) {
      throw ToolError(where + ".buffer: an array of numbers is expected");
    }
    // Checked before any level is created; it also bounds how deep LevelToJson recurses.
    if (path.size() > static_cast<size_t>(kMaxBufferDepth)) {
      throw ToolError(where + ".buffer: appended buffers nested more than " +
                      std::to_string(kMaxBufferDepth) + " deep");
    }
    for (const Json& step : path) {
      const uint32_t at = PlaceNumber(step, where + ".buffer");
      if (level->objects.count(at) != 0) {
        throw ToolError(where + ".buffer: group " + std::to_string(at) +
                        " holds objects, not a buffer");
      }
      // The lookup inserts a null pointer for a new number, so objects that share a path prefix
      // share the level made by the first of them.
      std::unique_ptr<ShowLevel>& next = level->buffers[at];
      if (!next) next = std::make_unique<ShowLevel>();
      level = next.get();
    }
  }
  if (!object.contains("group")) {
    throw ToolError(where + ": \"group\" is missing");
  }
  const uint32_t group = PlaceNumber(object["group"], where + ".group");
  if (level->buffers.count(group) != 0) {
    throw ToolError(where + ".group: group " + std::to_string(group) +
                    " is an appended buffer");
  }
  Json exported = Json::object();
  exported["class"] = objectClass;
  for (const auto& [key, value] : object.items()) {
    // The position is now held by the tree, so these two keys are left out; other fields are
    // copied without being checked here.
    if (key != "group" && key != "buffer") exported[key] = value;
  }
  Json& members = level->objects[group];
  // A null value marks a group seen for the first time. Later objects append in the order they
  // arrive.
  if (members.is_null()) members = Json::array();
  members.push_back(std::move(exported));
}

// Merging both maps into one sorted map puts buffers and object groups in number order. The
// numbers themselves are not written, so groups 0, 2 and 5 become elements 0, 1 and 2.
Json LevelToJson(const ShowLevel& level) {
  std::map<uint32_t, Json> elements;
  for (const auto& [at, objects] : level.objects) {
    Json element = Json::object();
    element["objects"] = objects;
    elements[at] = std::move(element);
  }
  for (const auto& [at, buffer] : level.buffers) {
    Json element = Json::object();
    element["buffer"] = LevelToJson(*buffer);
    elements[at] = std::move(element);
  }
  Json json = Json::object();
  // Decided for each level on its own: a buffer inside a mixed collection is mixed only if it
  // holds a buffer itself.
  json["mixed"] = !level.buffers.empty();
  json["elements"] = Json::array();
  for (auto& [at, element] : elements) json["elements"].push_back(element);
  return json;
}

}  // namespace

// One of the two lists is enough. The contents are not looked at here, so a match can still fail
// in the conversion.
bool IsShowJson(const Json& json) {
  return json.is_object() &&
         (json.contains("properties") || json.contains("resources")) &&
         !json.contains("elements");
}

// "kind", "id" and "size" are accepted but not carried over. With both lists missing or empty the
// result has mixed false and no elements.
Json ShowJsonToCollectionJson(const Json& json, const std::string& where) {
  ShowLevel top;
  for (const auto& [key, value] : json.items()) {
    if (key != "kind" && key != "id" && key != "size" && key != "properties" &&
        key != "resources") {
      throw ToolError(where + ": unknown field \"" + key + "\"");
    }
  }
  // Properties are placed first, so in a group holding both classes they precede the resources.
  for (const char* list : {"properties", "resources"}) {
    if (!json.contains(list)) continue;
    const Json& objects = json[list];
    if (!objects.is_array()) {
      throw ToolError(where + "." + list + ": an array is expected");
    }
    const char* objectClass =
        std::string(list) == "properties" ? "property" : "resource";
    for (size_t i = 0; i < objects.size(); ++i) {
      PlaceShown(top, objects[i], objectClass,
                 where + "." + list + "[" + std::to_string(i) + "]");
    }
  }
  return LevelToJson(top);
}

}  // namespace sefta_tool
