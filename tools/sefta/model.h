// A stored collection as the command sees it: its elements in order, each
// either a group of objects that share a name or an appended buffer that is
// itself a collection. Reading goes through SeftaDeserialize and
// SeftaForEachObject; writing frames the bytes that the library gives each
// object as sefta/sefta.h documents the serialized collection (framing.h,
// EncodeCollection).
#ifndef SEFTA_TOOLS_SEFTA_MODEL_H_
#define SEFTA_TOOLS_SEFTA_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sefta/sefta.h>

#include "value.h"

namespace sefta_tool {

struct PropertyObject {
  int64_t id = 0;
  std::optional<std::string> name;
  Variant value;
  uint32_t flags = 0;  // the Flags item: the add's whole flags word
  std::optional<std::wstring> category;
};

struct ResourceObject {
  int64_t id = 0;
  std::optional<std::string> name;
  int32_t level = 0;
  std::optional<std::string> workstation;
  std::optional<std::string> folder;
};

using StoredObject = std::variant<PropertyObject, ResourceObject>;

struct CollectionModel;

struct Element {
  std::vector<StoredObject> objects;        // an objects element
  std::shared_ptr<CollectionModel> buffer;  // or an appended buffer
};

struct CollectionModel {
  bool mixed = false;  // the first byte of the serialized form
  std::vector<Element> elements;
};

// Appended buffers are read at most this deep, as SeftaAppendImp does.
constexpr int kMaxBufferDepth = 64;

// Reads a serialized collection (one byte or none: an empty collection).
// ToolError naming the fault when the bytes, or an appended buffer inside
// them, do not deserialize.
CollectionModel DecodeCollection(const std::vector<char>& bytes);

// Where a read that kept what came before its fault stopped: "element 2,
// object 1, at byte 345: <the library's cause>".
std::string DescribeReadStop(const SeftaReadStop& stop);

// The objects of a collection that SeftaDeserializeSalvage or
// SeftaSalvageById read, each appended buffer inside it read as far as it
// goes too (nested at most kMaxBufferDepth deep); `mixed` is the flag of
// the bytes it was read from. *stops receives one line per buffer whose
// read stopped, such as "appended buffer in element 0: element 1, ...".
CollectionModel SalvageModel(ImpHandle collection, bool mixed,
                             std::vector<std::string>* stops, int depth = 0);

// The serialized collection, byte for byte as the library writes it: each
// object is created in a collection of its own through the public add
// functions and serialized by the library; only the documented framing
// around the objects (flag, element kinds, lengths) is written here.
// ToolError when the library refuses an object.
std::vector<char> EncodeCollection(const CollectionModel& model);

struct ObjectCounts {
  size_t properties = 0;
  size_t resources = 0;
};
// Counts every object, those inside appended buffers included.
ObjectCounts CountObjects(const CollectionModel& model);

// An object of a collection's own elements (appended buffers left out),
// with the place of its element.
struct TopLevelObject {
  size_t element;
  const StoredObject* object;
};
std::vector<TopLevelObject> TopLevelObjects(const CollectionModel& model);
// The top-level objects of `a` that `b` does not hold (as many times),
// compared item for item: what an add or a removal put in or took out.
std::vector<TopLevelObject> ObjectsOnlyIn(const CollectionModel& a,
                                          const CollectionModel& b);
// "property 'Theme' = dark (VT_BSTR), id 1", "resource 'Printer' on WS-1,
// level 2, id 100", texts escaped as DisplayNarrow escapes them.
std::string DescribeObject(const StoredObject& object);
// The same for several, joined by "; ".
std::string DescribeObjects(const std::vector<TopLevelObject>& objects);

// The property or resource a view of SeftaForEachObject (or of
// SeftaDiffCollections) shows, copied out of it.
StoredObject StoredObjectOf(const SeftaObjectView& view);
// One object in the export form: {"class": "property", "id": ..., ...}.
Json StoredObjectToJson(const StoredObject& object);

// The export form: {"mixed": false, "elements": [...]} (docs/command.md).
Json CollectionToJson(const CollectionModel& model);
// One line of an export: {"kind": "user", "id": 4711, "mixed": ...,
// "elements": [...]}.
Json RecordToJson(RecordKind kind, int64_t id, const CollectionModel& model);
// ToolError naming `where` and the fault.
CollectionModel CollectionFromJson(const Json& json, const std::string& where,
                                   int depth = 0);

// Texts in JSON: a string when it is UTF-8 (or a wide text that converts),
// else {"hex": "..."} (narrow) or {"units": [...]} (wide); null when unset.
Json NarrowToJson(const std::optional<std::string>& text);
std::optional<std::string> NarrowFromJson(const Json& json,
                                          const std::string& where);
Json WideToJson(const std::optional<std::wstring>& text);
std::optional<std::wstring> WideFromJson(const Json& json,
                                         const std::string& where);

}  // namespace sefta_tool

#endif  // SEFTA_TOOLS_SEFTA_MODEL_H_
