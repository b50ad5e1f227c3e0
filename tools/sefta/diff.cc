/*
 * Compares stored collections and renders the result as a table or as JSON. DiffRecords walks two
 * sorted record sets in step and hands each key to DiffRecord, which turns the bytes of both sides
 * into collections and passes them to DiffCollections. There the library calls Keep for each
 * difference, and Keep copies it into an ObjectDifference. The output functions work from these
 * copies alone, so they need neither the collections nor the library's views. ObjectCells feeds
 * both tables and ObjectJson the JSON, with the names for changes, classes and items shared
 * between them.
 */
#include "diff.h"

#include <cstdio>
#include <exception>

#include "messages.h"
#include "table.h"
#include "text.h"

namespace sefta_tool {

namespace {

// Lives for one DiffCollections call: points at that call's result vector and carries an exception
// from Keep back to it.
struct Visit {
  std::vector<ObjectDifference>* objects;
  std::exception_ptr failure;
};

// A null view means the object is not on this side, and both outputs stay empty. Otherwise at most
// one of them is set: the object for a property or resource, only the byte count for a buffer.
// SideText and SideJson rely on this to tell the cases apart.
void CopySide(const SeftaObjectView* view, std::optional<StoredObject>& object,
              std::optional<uint32_t>& size) {
  if (view == nullptr) return;
  if (view->what == SEFTA_VIEW_PROPERTY || view->what == SEFTA_VIEW_RESOURCE) {
    object = StoredObjectOf(*view);
  } else if (view->what == SEFTA_VIEW_BUFFER) {
    size = view->size;
  }
}

// Visitor for SeftaDiffCollections. The difference is built completely before it is appended, so a
// failure halfway adds no partial entry. An exception is stored and answered with 1 instead of
// passing through the library.
int Keep(void* context, const SeftaDiffEntry* entry) {
  auto* visit = static_cast<Visit*>(context);
  try {
    ObjectDifference difference;
    difference.change = entry->change;
    difference.what = entry->what;
    difference.occurrence = entry->occurrence;
    difference.items = entry->items;
    CopySide(entry->before, difference.before, difference.beforeSize);
    CopySide(entry->after, difference.after, difference.afterSize);
    visit->objects->push_back(std::move(difference));
    return 0;
  } catch (...) {
    visit->failure = std::current_exception();
    return 1;
  }
}

// Zero or one byte stands for an empty collection and is not given to Deserialize. A side without
// a record arrives here as an empty vector, so it is compared as an empty collection too.
Collection Read(const std::vector<char>& bytes) {
  return bytes.size() <= 1 ? Collection::Create()
                           : Collection::Deserialize(bytes);
}

const char* ChangeName(int change) {
  switch (change) {
    case SEFTA_DIFF_ADDED:
      return "added";
    case SEFTA_DIFF_REMOVED:
      return "removed";
    default:
      return "changed";
  }
}

// These words appear both in the OBJECT column and as "class" in the JSON, so changing one alters
// both outputs.
const char* ClassName(int what) {
  switch (what) {
    case SEFTA_VIEW_PROPERTY:
      return "property";
    case SEFTA_VIEW_RESOURCE:
      return "resource";
    default:
      return "buffer";
  }
}

// The order here is the order in which item names are listed. A bit without a row would be left
// out of the ITEMS column and the JSON without any error.
constexpr std::pair<uint32_t, const char*> kItemNames[] = {
    {SEFTA_DIFF_ITEM_NAME, "name"},
    {SEFTA_DIFF_ITEM_ID, "id"},
    {SEFTA_DIFF_ITEM_VALUE, "value"},
    {SEFTA_DIFF_ITEM_FLAGS, "flags"},
    {SEFTA_DIFF_ITEM_CATEGORY, "category"},
    {SEFTA_DIFF_ITEM_LEVEL, "level"},
    {SEFTA_DIFF_ITEM_WORKSTATION, "workstation"},
    {SEFTA_DIFF_ITEM_FOLDER, "folder"},
    {SEFTA_DIFF_ITEM_DATA, "data"}};

// Gives one name for each set bit: the value and flags bits together give "value", "flags". With
// no bit set the list is empty, which the table shows as "-" and the JSON as an empty array.
std::vector<std::string> ItemNames(uint32_t items) {
  std::vector<std::string> names;
  for (const auto& [bit, name] : kItemNames) {
    if ((items & bit) != 0) names.emplace_back(name);
  }
  return names;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text.empty() ? "-" : text;
}

std::string Hex(uint32_t value) {
  // The longest text is "0x" with eight digits and the terminator, 11 characters, so 16 are
  // enough.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", value);
  return buffer;
}

std::string Shown(const std::optional<std::string>& text) {
  return text ? DisplayNarrow(*text) : "-";
}

// The object's identity: "property Theme", "resource Printer@WS-1",
// "buffer"; " #2" and on for the second object of one identity and on.
std::string ObjectLabel(const ObjectDifference& difference) {
  // The after side is preferred, so a renamed object is labelled with its new name. A buffer has
  // no object on either side and gets a default one, which is not read below. The expression
  // yields a copy, kept alive by the reference.
  const StoredObject& object =
      difference.after ? *difference.after
                       : (difference.before ? *difference.before
                                            : StoredObject{});
  std::string label = ClassName(difference.what);
  if (difference.what == SEFTA_VIEW_PROPERTY) {
    label += " " + Shown(std::get<PropertyObject>(object).name);
  } else if (difference.what == SEFTA_VIEW_RESOURCE) {
    const auto& resource = std::get<ResourceObject>(object);
    label += " " + Shown(resource.name) + "@" + Shown(resource.workstation);
  }
  // Occurrences count from 0, so the first object has no suffix and occurrence 1 becomes " #2".
  if (difference.occurrence > 0) {
    label += " #" + std::to_string(difference.occurrence + 1);
  }
  return label;
}

// The items of one side: all of them for an object only on that side, the
// changed ones for a change.
std::string SideText(const ObjectDifference& difference,
                     const std::optional<StoredObject>& object,
                     const std::optional<uint32_t>& size) {
  // True for an added or removed object. Its name, and a resource's workstation, are then left out
  // below because the label already shows them.
  const bool all = difference.change != SEFTA_DIFF_CHANGED;
  auto wanted = [&](uint32_t bit) {
    return all || (difference.items & bit) != 0;
  };
  std::vector<std::string> parts;
  // The size is tested first because a buffer has no object and would otherwise look like a
  // missing side.
  if (size) {
    parts.push_back(std::to_string(*size) + " bytes");
  } else if (!object) {
    return "-";
  } else if (const auto* property = std::get_if<PropertyObject>(&*object)) {
    // In a change the label carries only one side's name, so the name is printed on each side when
    // it differs.
    if (!all && wanted(SEFTA_DIFF_ITEM_NAME)) {
      parts.push_back("name " + Shown(property->name));
    }
    if (wanted(SEFTA_DIFF_ITEM_VALUE)) {
      const VARIANT& value = *property->value.get();
      // The type name follows the value so that two values that print alike but differ in type can
      // be told apart.
      parts.push_back(DisplayValue(value) + " (" + TypeName(V_VT(&value)) +
                      ")");
    }
    if (wanted(SEFTA_DIFF_ITEM_ID)) {
      parts.push_back("id " + std::to_string(property->id));
    }
    if (wanted(SEFTA_DIFF_ITEM_FLAGS)) {
      parts.push_back("flags " + Hex(property->flags));
    }
    // For a whole object an absent or empty category is left out as noise. In a change it is
    // printed even when empty, since becoming empty may be the very change.
    if (wanted(SEFTA_DIFF_ITEM_CATEGORY) &&
        (!all || (property->category && !property->category->empty()))) {
      parts.push_back(
          "category " +
          (property->category ? DisplayWide(property->category->data(),
                                            property->category->size())
                              : std::string()));
    }
  } else {
    const auto& resource = std::get<ResourceObject>(*object);
    if (!all && wanted(SEFTA_DIFF_ITEM_NAME)) {
      parts.push_back("name " + Shown(resource.name));
    }
    if (!all && wanted(SEFTA_DIFF_ITEM_WORKSTATION)) {
      parts.push_back("workstation " + Shown(resource.workstation));
    }
    if (wanted(SEFTA_DIFF_ITEM_LEVEL)) {
      parts.push_back("level " + std::to_string(resource.level));
    }
    if (wanted(SEFTA_DIFF_ITEM_ID)) {
      parts.push_back("id " + std::to_string(resource.id));
    }
    // Follows the category's rule, but only a missing folder is left out for a whole object; in a
    // change it prints as "folder -".
    if (wanted(SEFTA_DIFF_ITEM_FOLDER) && (!all || resource.folder)) {
      parts.push_back("folder " + Shown(resource.folder));
    }
  }
  // Data has no text of its own here. A resource whose data alone changed shows "-" on both sides,
  // and only the ITEMS column tells of it.
  return Joined(parts);
}

// The order must match the last five headings of both tables; PrintRecordDifferences puts the
// record label in front.
std::vector<std::string> ObjectCells(const ObjectDifference& difference) {
  return {ChangeName(difference.change), ObjectLabel(difference),
          Joined(ItemNames(difference.items)),
          SideText(difference, difference.before, difference.beforeSize),
          SideText(difference, difference.after, difference.afterSize)};
}

// A side without the object becomes JSON null, so "before" and "after" are present in every entry
// and a reader can test them for null.
Json SideJson(const std::optional<StoredObject>& object,
              const std::optional<uint32_t>& size) {
  if (object) return StoredObjectToJson(*object);
  if (size) {
    Json json = Json::object();
    json["class"] = "buffer";
    json["size"] = *size;
    return json;
  }
  return nullptr;
}

Json ObjectJson(const ObjectDifference& difference) {
  Json json = Json::object();
  json["change"] = ChangeName(difference.change);
  json["class"] = ClassName(difference.what);
  json["occurrence"] = difference.occurrence;
  Json items = Json::array();
  for (const std::string& name : ItemNames(difference.items)) {
    items.push_back(name);
  }
  json["items"] = std::move(items);
  json["before"] = SideJson(difference.before, difference.beforeSize);
  json["after"] = SideJson(difference.after, difference.afterSize);
  return json;
}

}  // namespace

std::vector<ObjectDifference> DiffCollections(ImpHandle before,
                                              ImpHandle after) {
  std::vector<ObjectDifference> objects;
  Visit visit{&objects, nullptr};
  const LibraryCall call;
  const SeftaStatus status =
      SeftaDiffCollections(before, after, Keep, &visit, nullptr);
  // The stored exception goes first: it is the cause, while the status may only reflect that Keep
  // stopped the visit.
  if (visit.failure) std::rethrow_exception(visit.failure);
  if (status != SEFTA_OK) {
    throw ToolError("the library cannot compare the collections: " +
                        StatusText(status),
                    call.Failures());
  }
  return objects;
}

std::optional<RecordDifference> DiffRecord(RecordKind kind, int64_t id,
                                           const RecordBytes& before,
                                           const RecordBytes& after) {
  const std::string label = RecordLabel(kind, id);
  try {
    const Collection old = Read(before.value_or(std::vector<char>()));
    const Collection now = Read(after.value_or(std::vector<char>()));
    // The missing side decides the kind of change. At least one side should be given, as
    // DiffRecords does; with neither, the result would read as added.
    RecordDifference record{kind, id,
                            !before  ? SEFTA_DIFF_ADDED
                            : !after ? SEFTA_DIFF_REMOVED
                                     : SEFTA_DIFF_CHANGED,
                            DiffCollections(old.get(), now.get())};
    // Only a record present on both sides can be dropped as unchanged. One that exists on a single
    // side is reported even when it holds no objects.
    if (record.change == SEFTA_DIFF_CHANGED && record.objects.empty()) {
      return std::nullopt;
    }
    return record;
  } catch (const ToolError& error) {
    // Puts the record's label before the message and keeps the causes and exit code, so the
    // command still ends with the code of the first error.
    throw ToolError(label + ": " + error.what(), error.causes(),
                    error.exitCode());
  }
}

std::vector<RecordDifference> DiffRecords(const RecordSet& before,
                                          const RecordSet& after) {
  std::vector<RecordDifference> records;
  auto old = before.begin();
  auto now = after.begin();
  // Merges the two maps, which are sorted by kind and id. With ids 1 and 3 before and 2 and 3
  // after, all of one kind, it yields 1 as removed, 2 as added and 3 compared. A side without the
  // key keeps its bytes at nullopt, which DiffRecord reads as no record.
  while (old != before.end() || now != after.end()) {
    RecordBytes oldBytes, newBytes;
    std::pair<RecordKind, int64_t> key;
    // The end tests come before the key comparison, so an end iterator is not dereferenced. When
    // neither of the first two branches applies, the keys are equal and both iterators move on.
    if (now == after.end() || (old != before.end() && old->first < now->first)) {
      key = old->first;
      oldBytes = (old++)->second;
    } else if (old == before.end() || now->first < old->first) {
      key = now->first;
      newBytes = (now++)->second;
    } else {
      key = old->first;
      oldBytes = (old++)->second;
      newBytes = (now++)->second;
    }
    std::optional<RecordDifference> record =
        DiffRecord(key.first, key.second, oldBytes, newBytes);
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

void PrintObjectDifferences(std::ostream& out,
                            const std::vector<ObjectDifference>& objects,
                            const std::string& indent) {
  Table table({"CHANGE", "OBJECT", "ITEMS", "BEFORE", "AFTER"});
  for (const ObjectDifference& difference : objects) {
    table.AddRow(ObjectCells(difference));
  }
  table.Print(out, indent);
}

void PrintRecordDifferences(std::ostream& out,
                            const std::vector<RecordDifference>& records) {
  Table table({"RECORD", "CHANGE", "OBJECT", "ITEMS", "BEFORE", "AFTER"});
  for (const RecordDifference& record : records) {
    const std::string label = RecordLabel(record.kind, record.id);
    // A record on one side only gets a summary row first, its object count in the column of the
    // side that has it: an added record with one object shows "-" under BEFORE and "1 object"
    // under AFTER.
    if (record.change != SEFTA_DIFF_CHANGED) {
      const std::string objects =
          std::to_string(record.objects.size()) +
          (record.objects.size() == 1 ? " object" : " objects");
      const bool added = record.change == SEFTA_DIFF_ADDED;
      table.AddRow({label, ChangeName(record.change), "record", "-",
                    added ? "-" : objects, added ? objects : "-"});
    }
    for (const ObjectDifference& difference : record.objects) {
      std::vector<std::string> row = ObjectCells(difference);
      // Every object row repeats the record's label, so a single row can be read or searched for
      // on its own.
      row.insert(row.begin(), label);
      table.AddRow(std::move(row));
    }
  }
  table.Print(out);
}

// Records keep the order of the input. With no differences the result still has "records", as an
// empty array.
Json RecordDifferencesToJson(const std::vector<RecordDifference>& records) {
  Json list = Json::array();
  for (const RecordDifference& record : records) {
    Json json = Json::object();
    json["kind"] = KindName(record.kind);
    json["id"] = JsonInteger(record.id);
    json["change"] = ChangeName(record.change);
    Json objects = Json::array();
    for (const ObjectDifference& difference : record.objects) {
      objects.push_back(ObjectJson(difference));
    }
    json["objects"] = std::move(objects);
    list.push_back(std::move(json));
  }
  Json json = Json::object();
  json["records"] = std::move(list);
  return json;
}

}  // namespace sefta_tool
