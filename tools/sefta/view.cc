#include "view.h"

#include <cstdio>

#include "table.h"
#include "text.h"

namespace sefta_tool {

namespace {

struct Placed {
  std::vector<uint32_t> buffers;  // appended buffers leading to the object
  uint32_t group;
  const StoredObject* object;
};

void Flatten(const CollectionModel& model, std::vector<uint32_t>& path,
             std::vector<Placed>& out) {
  for (size_t i = 0; i < model.elements.size(); ++i) {
    const Element& element = model.elements[i];
    const auto group = static_cast<uint32_t>(i);
    if (element.buffer) {
      path.push_back(group);
      Flatten(*element.buffer, path, out);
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

std::string GroupLabel(const Placed& placed) {
  std::string label;
  for (uint32_t buffer : placed.buffers) label += std::to_string(buffer) + ".";
  return label + std::to_string(placed.group);
}

std::string Hex(uint32_t value) {
  char buffer[16];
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
      json["id"] = property->id;
      json["name"] = NarrowToJson(property->name);
      json["value"] = ValueToJson(*property->value.get());
      json["flags"] = property->flags;
      json["category"] = WideToJson(property->category);
      properties.push_back(std::move(json));
    } else {
      const auto& resource = std::get<ResourceObject>(*item.object);
      json["id"] = resource.id;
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

}  // namespace sefta_tool
