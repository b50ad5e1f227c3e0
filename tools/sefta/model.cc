/*
 * Converts a collection between three forms: the serialized bytes, a tree of elements in memory,
 * and the JSON used for export. Reading walks the library's objects through a callback that fills
 * the tree and sets appended buffers aside. Once the walk is over, each buffer is read by the same
 * code one level deeper, either strictly or as far as it goes. Writing runs the other way: the
 * library serializes each object alone, and the resulting bytes are framed into elements, inner
 * collections first. The JSON functions follow the same recursion and carry a path such as
 * "x.elements[2].objects[0]" down with them, so that an error names the place. Faults are reported
 * as ToolError.
 */
#include "model.h"

#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "framing.h"
#include "text.h"
#include "tool.h"

namespace sefta_tool {

namespace {

// ---- Reading -------------------------------------------------------------

struct PendingBuffer {
  // Index in the model's element list of the element that waits for this buffer.
  size_t element;
  // A copy of the view's data, since the buffer is read only after the walk has ended.
  std::vector<char> bytes;
};

// State that lives from one ReadView call to the next during a single walk.
struct ReadContext {
  CollectionModel* model = nullptr;
  std::vector<PendingBuffer> buffers;
  // False until the first view arrives. Without it a first view of element 0 would match the
  // initial lastElement, no element would be appended, and back() would run on an empty vector.
  bool started = false;
  uint32_t lastElement = 0;
  // An exception caught in the callback, held for ReadElements to rethrow.
  std::exception_ptr failure;
};

// Keeps a null text apart from an empty one: null becomes an unset optional, "" a set but empty
// string.
std::optional<std::string> OptionalText(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// The callback of the walk. No exception may leave it through the library's frames, so whatever is
// thrown is stored in the context and reported as a non-zero return.
int ReadView(void* context, const SeftaObjectView* view) {
  auto* read = static_cast<ReadContext*>(context);
  try {
    // A change of element number opens a new model element. Views numbered 0, 0, 1 give two
    // elements, the first with two entries. Only a change matters, so the views of one element
    // have to arrive together.
    if (!read->started || view->element != read->lastElement) {
      read->model->elements.emplace_back();
      read->started = true;
      read->lastElement = view->element;
    }
    Element& element = read->model->elements.back();
    switch (view->what) {
      case SEFTA_VIEW_PROPERTY:
      case SEFTA_VIEW_RESOURCE:
        element.objects.push_back(StoredObjectOf(*view));
        break;
      // The element stays empty for now. Decode or SalvageModel fills its buffer pointer later,
      // finding it by the index stored here.
      case SEFTA_VIEW_BUFFER: {
        const char* data = static_cast<const char*>(view->data);
        read->buffers.push_back(PendingBuffer{
            read->model->elements.size() - 1,
            data == nullptr ? std::vector<char>()
                            : std::vector<char>(data, data + view->size)});
        break;
      }
      default:
        throw ToolError("element " + std::to_string(view->element) +
                        " holds an object that is neither a property nor a "
                        "resource");
    }
    return 0;
  } catch (...) {
    read->failure = std::current_exception();
    return 1;
  }
}

// The elements of the collection into *model; the appended buffers, unread,
// into *buffers.
void ReadElements(ImpHandle collection, CollectionModel* model,
                  std::vector<PendingBuffer>* buffers) {
  // If this function throws, *buffers is unchanged, but *model may already hold the elements read
  // so far.
  ReadContext read;
  read.model = model;
  const SeftaStatus status = SeftaForEachObject(collection, ReadView, &read);
  // Comes before the status check so that the callback's own error, which names the cause, wins
  // over the general status of the stopped walk.
  if (read.failure) std::rethrow_exception(read.failure);
  if (status != SEFTA_OK) {
    throw ToolError("the objects cannot be read: " + StatusText(status));
  }
  *buffers = std::move(read.buffers);
}

// The strict reader: the first fault at any level ends the whole read. The depth is 0 for the
// outermost collection and grows by one for each buffer entered.
CollectionModel Decode(const std::vector<char>& bytes, int depth) {
  CollectionModel model;
  model.mixed = MixedFlag(bytes);
  // Bytes without an element skip the library; just the mixed flag is kept.
  if (HoldsNoElement(bytes)) return model;

  Collection collection = Collection::Deserialize(bytes);
  std::vector<PendingBuffer> buffers;
  ReadElements(collection.get(), &model, &buffers);
  for (PendingBuffer& pending : buffers) {
    // With a limit of 64, a buffer found at depth 63 is still read, as depth 64, while one found
    // at depth 64 is refused.
    if (depth + 1 > kMaxBufferDepth) {
      throw ToolError("appended buffers are nested more than " +
                      std::to_string(kMaxBufferDepth) + " deep");
    }
    // Each level puts its own place in front, so a deep fault reads like a path: "appended buffer
    // in element 2: appended buffer in element 0: ...".
    try {
      model.elements[pending.element].buffer =
          std::make_shared<CollectionModel>(Decode(pending.bytes, depth + 1));
    } catch (const ToolError& error) {
      throw ToolError("appended buffer in element " +
                      std::to_string(pending.element) + ": " + error.what());
    }
  }
  return model;
}

// ---- Writing -------------------------------------------------------------

std::string Describe(const StoredObject& object) {
  if (const auto* property = std::get_if<PropertyObject>(&object)) {
    return "property '" + DisplayNarrow(property->name.value_or("")) + "'";
  }
  const auto& resource = std::get<ResourceObject>(object);
  return "resource '" + DisplayNarrow(resource.name.value_or("")) + "'";
}

// The object's own bytes, as the library writes them inside an objects
// element: those of the one object of a collection that holds just it.
std::vector<char> ObjectBytes(const StoredObject& object) {
  Collection single = Collection::Create();
  SeftaStatus status = SEFTA_OK;
  if (const auto* property = std::get_if<PropertyObject>(&object)) {
    Variant value(property->value);
    // An unset name is passed as null, not as an empty string, so that the two remain distinct.
    // The pointer borrows from the object, which outlives the call.
    const char* name = property->name ? property->name->c_str() : nullptr;
    // In an empty collection every add mode stores the property, so the
    // whole flags word can go to the add, which keeps it as the Flags item.
    status =
        property->category
            ? SeftaAddPropertyEx1(single.get(), property->id, name, value.get(),
                                  property->flags, property->category->c_str())
            : SeftaAddProperty(single.get(), property->id, name, value.get(),
                               property->flags);
  } else {
    const auto& resource = std::get<ResourceObject>(object);
    // Must precede the add, which dereferences the name. ObjectFromJson refuses such a resource
    // too, but a model can also come from a read.
    if (!resource.name) throw ToolError("a resource needs a name");
    // The cast keeps the bits of a negative level: -1 is passed as 4294967295.
    status = SeftaAddResEx(
        single.get(), resource.id, resource.name->c_str(),
        resource.workstation ? resource.workstation->c_str() : nullptr,
        resource.folder ? resource.folder->c_str() : nullptr,
        static_cast<uint32_t>(resource.level), SEFTA_SEARCH_BY_NAME);
  }
  if (status != SEFTA_OK) {
    throw ToolError("the library refuses the " + Describe(object) + ": " +
                    StatusText(status));
  }
  void* buffer = nullptr;
  uint32_t size = 0;
  status = SeftaSerialize(single.get(), &buffer, &size);
  if (status != SEFTA_OK || buffer == nullptr) {
    throw ToolError("the " + Describe(object) +
                    " does not serialize: " + StatusText(status));
  }
  // Declared outside the try so that the result outlives the library's buffer, which is freed both
  // when the extraction throws and when it succeeds.
  std::optional<std::vector<char>> bytes;
  try {
    bytes = SoleObjectBytes(static_cast<const char*>(buffer), size);
  } catch (...) {
    SeftaFree(buffer, size);
    throw;
  }
  SeftaFree(buffer, size);
  // No bytes means the serialized form was not exactly one object; framing it anyway would put
  // something other than the given object into the output.
  if (!bytes) {
    throw ToolError("the library did not store the " + Describe(object) +
                    " as one object");
  }
  return std::move(*bytes);
}

// An inner collection is encoded completely before it is handed to the writer as one block of
// bytes. An element with a buffer is written as that buffer, and its objects are not looked at.
std::vector<char> Encode(const CollectionModel& model) {
  CollectionWriter writer(model.mixed);
  for (const Element& element : model.elements) {
    if (element.buffer) {
      writer.Buffer(Encode(*element.buffer));
      continue;
    }
    writer.BeginObjects();
    for (const StoredObject& object : element.objects) {
      writer.Object(ObjectBytes(object));
    }
    writer.EndObjects();
  }
  return writer.Take();
}

// Adds to the caller's counts instead of returning its own, so that one total runs through all
// nested buffers.
void CountInto(const CollectionModel& model, ObjectCounts& counts) {
  for (const Element& element : model.elements) {
    if (element.buffer) CountInto(*element.buffer, counts);
    for (const StoredObject& object : element.objects) {
      if (std::holds_alternative<PropertyObject>(object)) {
        ++counts.properties;
      } else {
        ++counts.resources;
      }
    }
  }
}

// ---- JSON ----------------------------------------------------------------

[[noreturn]] void BadJson(const std::string& where, const std::string& why) {
  // Being noreturn, it lets the checks below go on as if the condition held, and lets
  // ObjectFromJson end without a return.
  throw ToolError(where + ": " + why);
}

// Refuses fields outside the list, so that a misspelled optional field such as "flag" is an error
// rather than silently becoming the default.
void OnlyKeys(const Json& json, const std::string& where,
              std::initializer_list<const char*> keys) {
  for (const auto& [key, item] : json.items()) {
    bool known = false;
    for (const char* allowed : keys) known = known || key == allowed;
    if (!known) BadJson(where, "unknown field \"" + key + "\"");
  }
}

// A missing optional field gives 0 without a range check, so the range of an optional field has to
// include 0, as those of "flags" and "level" do.
int64_t IntegerField(const Json& json, const char* key,
                     const std::string& where, int64_t low, int64_t high,
                     bool required) {
  if (!json.contains(key)) {
    if (required) BadJson(where, std::string("\"") + key + "\" is missing");
    return 0;
  }
  return JsonIntegerIn(json[key], where + "." + key, low, high);
}

// Writes every field even when it is unset, as null. The keys have to match the lists in
// ObjectFromJson, which refuses others, and ObjectsOnlyIn compares objects by this form, so a
// field left out here would also be ignored there.
Json ObjectToJson(const StoredObject& object) {
  Json json = Json::object();
  if (const auto* property = std::get_if<PropertyObject>(&object)) {
    json["class"] = "property";
    json["id"] = JsonInteger(property->id);
    json["name"] = NarrowToJson(property->name);
    json["value"] = ValueToJson(*property->value.get());
    json["flags"] = property->flags;
    json["category"] = WideToJson(property->category);
    return json;
  }
  const auto& resource = std::get<ResourceObject>(object);
  json["class"] = "resource";
  json["id"] = JsonInteger(resource.id);
  json["name"] = NarrowToJson(resource.name);
  json["level"] = resource.level;
  json["workstation"] = NarrowToJson(resource.workstation);
  json["folder"] = NarrowToJson(resource.folder);
  return json;
}

// The class is settled first because it decides which fields are allowed. "level" on a property,
// for example, is an unknown field.
StoredObject ObjectFromJson(const Json& json, const std::string& where) {
  if (!json.is_object()) BadJson(where, "an object is expected");
  if (!json.contains("class") || !json["class"].is_string()) {
    BadJson(where, "\"class\" (\"property\" or \"resource\") is missing");
  }
  const std::string objectClass = json["class"].get<std::string>();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (objectClass == "property") {
    OnlyKeys(json, where,
             {"class", "id", "name", "value", "flags", "category"});
    PropertyObject property;
    property.id = IntegerField(json, "id", where, kMin, kMax, true);
    // The key has to be there, but its value may be null: that is how a property without a name is
    // exported.
    if (!json.contains("name")) BadJson(where, "\"name\" is missing");
    property.name = NarrowFromJson(json["name"], where + ".name");
    if (!json.contains("value")) BadJson(where, "\"value\" is missing");
    property.value = ValueFromJson(json["value"], where + ".value");
    property.flags = static_cast<uint32_t>(IntegerField(
        json, "flags", where, 0, std::numeric_limits<uint32_t>::max(), false));
    // A missing category and a null one both leave it unset; an empty string is a set category.
    if (json.contains("category")) {
      property.category = WideFromJson(json["category"], where + ".category");
    }
    return property;
  }
  if (objectClass == "resource") {
    OnlyKeys(json, where,
             {"class", "id", "name", "level", "workstation", "folder"});
    ResourceObject resource;
    resource.id = IntegerField(json, "id", where, kMin, kMax, true);
    if (!json.contains("name")) BadJson(where, "\"name\" is missing");
    resource.name = NarrowFromJson(json["name"], where + ".name");
    // Unlike a property, a resource may not have a null name, as ObjectBytes cannot write one.
    // Checking here lets the error name the place in the JSON.
    if (!resource.name) BadJson(where + ".name", "a resource needs a name");
    // The add takes the level as a u32 and the object keeps it as an i32.
    resource.level = static_cast<int32_t>(static_cast<uint32_t>(
        IntegerField(json, "level", where, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<uint32_t>::max(), false)));
    if (json.contains("workstation")) {
      resource.workstation =
          NarrowFromJson(json["workstation"], where + ".workstation");
    }
    if (json.contains("folder")) {
      resource.folder = NarrowFromJson(json["folder"], where + ".folder");
    }
    return resource;
  }
  BadJson(where + ".class",
          "unknown class \"" + objectClass + "\" (property or resource)");
}

// Two lowercase digits per byte, high half first. The loop variable is unsigned so that a byte
// such as 0xE9 indexes digits 14 and 9, giving "e9"; a negative char would index outside the
// table.
std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

}  // namespace

// Copies all it needs, so the result does not depend on the view. Any kind other than a property
// is taken as a resource, so callers must sort out buffers first, as ReadView does. A property
// view needs a non-null value.
StoredObject StoredObjectOf(const SeftaObjectView& view) {
  if (view.what == SEFTA_VIEW_PROPERTY) {
    PropertyObject property;
    property.id = view.id;
    property.name = OptionalText(view.name);
    property.value = Variant::CopyOf(*view.value);
    property.flags = static_cast<uint32_t>(view.flags);
    if (view.category != nullptr) property.category = std::wstring(view.category);
    return property;
  }
  ResourceObject resource;
  resource.id = view.id;
  resource.name = OptionalText(view.name);
  resource.level = view.level;
  resource.workstation = OptionalText(view.workstation);
  resource.folder = OptionalText(view.folder);
  return resource;
}

Json StoredObjectToJson(const StoredObject& object) {
  return ObjectToJson(object);
}

CollectionModel DecodeCollection(const std::vector<char>& bytes) {
  return Decode(bytes, 0);
}

Json RecordToJson(RecordKind kind, int64_t id, const CollectionModel& model) {
  Json line = Json::object();
  line["kind"] = KindName(kind);
  line["id"] = JsonInteger(id);
  // Held in a variable because items() refers to the object it is called on; a temporary in the
  // loop header could be gone before the first pass.
  const Json content = CollectionToJson(model);
  for (const auto& [key, value] : content.items()) line[key] = value;
  return line;
}

std::string DescribeReadStop(const SeftaReadStop& stop) {
  return "element " + std::to_string(stop.element) + ", object " +
         std::to_string(stop.object) + ", at byte " +
         std::to_string(stop.offset) + ": " + stop.cause;
}

// The lenient counterpart of Decode: a buffer that breaks off keeps its readable part and adds a
// line to *stops. It still throws when the walk itself fails or when a buffer yields no collection
// at all.
CollectionModel SalvageModel(ImpHandle collection, bool mixed,
                             std::vector<std::string>* stops, int depth) {
  CollectionModel model;
  model.mixed = mixed;
  std::vector<PendingBuffer> buffers;
  ReadElements(collection, &model, &buffers);
  for (PendingBuffer& pending : buffers) {
    const std::string where =
        "appended buffer in element " + std::to_string(pending.element) + ": ";
    if (depth + 1 > kMaxBufferDepth) {
      stops->push_back(where + "appended buffers are nested more than " +
                       std::to_string(kMaxBufferDepth) + " deep");
      // An empty collection takes the place of the buffer that is too deep, so the element remains
      // a buffer element and the positions of the others do not shift.
      model.elements[pending.element].buffer =
          std::make_shared<CollectionModel>();
      continue;
    }
    ImpHandle inner = nullptr;
    SeftaReadStop stop{};
    const SeftaStatus status =
        SeftaDeserializeSalvage(pending.bytes.data(),
                                static_cast<uint32_t>(pending.bytes.size()),
                                &inner, &stop);
    // The handle, not the status, decides here: a failed status with a handle means a partial
    // read, which is kept and reported below.
    if (inner == nullptr) {
      throw ToolError(where + "cannot be read: " + StatusText(status));
    }
    // Takes over the handle before the recursion, which may throw, and keeps it for as long as the
    // recursion reads from it.
    Collection owned(inner);
    // Collected separately so that each inner line can get this buffer's place in front. The
    // buffer's own stop is listed before those found inside it.
    std::vector<std::string> innerStops;
    model.elements[pending.element].buffer = std::make_shared<CollectionModel>(
        SalvageModel(inner, MixedFlag(pending.bytes), &innerStops, depth + 1));
    if (status != SEFTA_OK) stops->push_back(where + DescribeReadStop(stop));
    for (const std::string& text : innerStops) stops->push_back(where + text);
  }
  return model;
}

std::vector<char> EncodeCollection(const CollectionModel& model) {
  return Encode(model);
}

ObjectCounts CountObjects(const CollectionModel& model) {
  ObjectCounts counts;
  CountInto(model, counts);
  return counts;
}

// The results point into the model, so they hold only while it lives and its element and object
// vectors are not changed. Do not pass a temporary and keep the result.
std::vector<TopLevelObject> TopLevelObjects(const CollectionModel& model) {
  std::vector<TopLevelObject> objects;
  for (size_t i = 0; i < model.elements.size(); ++i) {
    for (const StoredObject& object : model.elements[i].objects) {
      objects.push_back(TopLevelObject{i, &object});
    }
  }
  return objects;
}

// Each object of b can cancel one equal object of a. If a holds X, X, Y and b holds X, the first X
// is matched and the result is X, Y. The element an object sits in plays no part in the
// comparison, and the returned pointers refer to a.
std::vector<TopLevelObject> ObjectsOnlyIn(const CollectionModel& a,
                                          const CollectionModel& b) {
  const std::vector<TopLevelObject> from = TopLevelObjects(a);
  std::vector<Json> others;
  for (const TopLevelObject& other : TopLevelObjects(b)) {
    others.push_back(ObjectToJson(*other.object));
  }
  std::vector<bool> used(others.size(), false);
  std::vector<TopLevelObject> only;
  for (const TopLevelObject& item : from) {
    const Json json = ObjectToJson(*item.object);
    bool found = false;
    for (size_t k = 0; k < others.size() && !found; ++k) {
      // Marking the match as used is what makes the number of duplicates count.
      if (!used[k] && others[k] == json) {
        used[k] = true;
        found = true;
      }
    }
    if (!found) only.push_back(item);
  }
  return only;
}

// Meant for people, not for comparison: an unset name looks like an empty one, an unset
// workstation shows as "-", and flags, category and folder are left out.
std::string DescribeObject(const StoredObject& object) {
  if (const auto* property = std::get_if<PropertyObject>(&object)) {
    return "property '" + DisplayNarrow(property->name.value_or("")) +
           "' = " + DisplayValue(*property->value.get()) + " (" +
           TypeName(V_VT(property->value.get())) + "), id " +
           std::to_string(property->id);
  }
  const auto& resource = std::get<ResourceObject>(object);
  return "resource '" + DisplayNarrow(resource.name.value_or("")) + "' on " +
         DisplayNarrow(resource.workstation.value_or("-")) + ", level " +
         std::to_string(resource.level) + ", id " + std::to_string(resource.id);
}

std::string DescribeObjects(const std::vector<TopLevelObject>& objects) {
  std::string text;
  for (const TopLevelObject& item : objects) {
    if (!text.empty()) text += "; ";
    text += DescribeObject(*item.object);
  }
  return text;
}

// Makes the same choice as Encode when an element has a buffer: its objects are not written.
Json CollectionToJson(const CollectionModel& model) {
  Json json = Json::object();
  json["mixed"] = model.mixed;
  Json elements = Json::array();
  for (const Element& element : model.elements) {
    Json item = Json::object();
    if (element.buffer) {
      item["buffer"] = CollectionToJson(*element.buffer);
    } else {
      Json objects = Json::array();
      for (const StoredObject& object : element.objects) {
        objects.push_back(ObjectToJson(object));
      }
      item["objects"] = std::move(objects);
    }
    elements.push_back(std::move(item));
  }
  json["elements"] = std::move(elements);
  return json;
}

// Unknown fields are refused inside elements and objects but not at this level, so a line from
// RecordToJson, which also has "kind" and "id", can be read as it is.
CollectionModel CollectionFromJson(const Json& json, const std::string& where,
                                   int depth) {
  if (!json.is_object()) BadJson(where, "an object is expected");
  CollectionModel model;
  if (json.contains("mixed")) {
    if (!json["mixed"].is_boolean())
      BadJson(where + ".mixed", "true or false is expected");
    model.mixed = json["mixed"].get<bool>();
  }
  if (!json.contains("elements")) BadJson(where, "\"elements\" is missing");
  const Json& elements = json["elements"];
  if (!elements.is_array())
    BadJson(where + ".elements", "an array is expected");
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string at = where + ".elements[" + std::to_string(i) + "]";
    const Json& item = elements[i];
    if (!item.is_object()) BadJson(at, "an object is expected");
    OnlyKeys(item, at, {"objects", "buffer"});
    Element element;
    // Both sides are true or both false exactly when the element has the two fields together or
    // neither of them.
    if (item.contains("buffer") == item.contains("objects")) {
      BadJson(at, "an element holds either \"objects\" or \"buffer\"");
    }
    if (item.contains("buffer")) {
      // The same limit as in Decode, so that nesting accepted here can be read back once it is
      // encoded.
      if (depth + 1 > kMaxBufferDepth) {
        BadJson(at, "appended buffers nested more than " +
                        std::to_string(kMaxBufferDepth) + " deep");
      }
      element.buffer = std::make_shared<CollectionModel>(
          CollectionFromJson(item["buffer"], at + ".buffer", depth + 1));
    } else {
      const Json& objects = item["objects"];
      // An objects element without objects is refused, although "elements" itself may be an empty
      // array.
      if (!objects.is_array() || objects.empty()) {
        BadJson(at + ".objects", "an array of at least one object is expected");
      }
      for (size_t k = 0; k < objects.size(); ++k) {
        element.objects.push_back(ObjectFromJson(
            objects[k], at + ".objects[" + std::to_string(k) + "]"));
      }
    }
    model.elements.push_back(std::move(element));
  }
  return model;
}

// Bytes that are not UTF-8 cannot stand in a JSON string, so they go out as hex: the single byte
// 0xE9 becomes {"hex": "e9"}.
Json NarrowToJson(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  if (IsValidUtf8(*text)) return *text;
  Json json = Json::object();
  json["hex"] = HexOf(*text);
  return json;
}

// Reverses NarrowToJson and is a little wider: digits may be uppercase, and hex is accepted for
// valid UTF-8 too, so {"hex": "4142"} gives "AB".
std::optional<std::string> NarrowFromJson(const Json& json,
                                          const std::string& where) {
  if (json.is_null()) return std::nullopt;
  std::string text;
  if (json.is_string()) {
    text = json.get<std::string>();
  } else if (json.is_object() && json.size() == 1 && json.contains("hex") &&
             json["hex"].is_string()) {
    const std::string hex = json["hex"].get<std::string>();
    // Checked before the loop, which reads two digits at a time and would otherwise run past the
    // last one.
    if (hex.size() % 2 != 0) BadJson(where, "the hex text has an odd length");
    for (size_t i = 0; i < hex.size(); i += 2) {
      unsigned value = 0;
      for (size_t k = i; k < i + 2; ++k) {
        const char c = hex[k];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) BadJson(where, "the hex text holds a non-hex character");
        // For "e9" the value goes from 14 to 14 * 16 + 9 = 233.
        value = value * 16 + static_cast<unsigned>(digit);
      }
      text += static_cast<char>(value);
    }
  } else {
    BadJson(where, "a text, {\"hex\": ...} or null is expected");
  }
  // Covers both a zero escaped in a JSON string and a "00" pair in the hex. ObjectBytes passes
  // texts as C strings, which would end at the zero and lose the rest.
  if (text.find('\0') != std::string::npos) {
    BadJson(where, "the text holds a zero character");
  }
  return text;
}

Json WideToJson(const std::optional<std::wstring>& text) {
  if (!text) return nullptr;
  if (std::optional<std::string> utf8 =
          Utf8FromWide(text->data(), text->size())) {
    return *utf8;
  }
  Json units = Json::array();
  for (wchar_t unit : *text) {
    // Gives a non-negative number even where wchar_t is signed, at the width of the platform's
    // wchar_t. WideFromJson accepts nothing but unsigned numbers.
    units.push_back(static_cast<uint32_t>(unit) &
                    (sizeof(wchar_t) == 2 ? 0xFFFFu : 0xFFFFFFFFu));
  }
  Json json = Json::object();
  json["units"] = std::move(units);
  return json;
}

std::optional<std::wstring> WideFromJson(const Json& json,
                                         const std::string& where) {
  if (json.is_null()) return std::nullopt;
  std::wstring text;
  if (json.is_string()) {
    std::optional<std::wstring> wide = WideFromUtf8(json.get<std::string>());
    if (!wide) BadJson(where, "the text is not UTF-8");
    text = std::move(*wide);
  } else if (json.is_object() && json.size() == 1 && json.contains("units") &&
             json["units"].is_array()) {
    // Depends on the platform: where wchar_t has two bytes, a unit of 65536 is refused instead of
    // being cut down to 0.
    const uint64_t limit = sizeof(wchar_t) == 2 ? 0xFFFF : 0xFFFFFFFF;
    for (const Json& unit : json["units"]) {
      // The type test comes first and turns away negative numbers, fractions and texts before the
      // value is fetched as unsigned.
      if (!unit.is_number_unsigned() || unit.get<uint64_t>() > limit) {
        BadJson(where, "a unit is a number from 0 to " + std::to_string(limit));
      }
      text += static_cast<wchar_t>(unit.get<uint64_t>());
    }
  } else {
    BadJson(where, "a text, {\"units\": [...]} or null is expected");
  }
  // The category is handed to the library as a C string as well, so a zero inside it would cut it
  // short.
  if (text.find(L'\0') != std::wstring::npos) {
    BadJson(where, "the text holds a zero character");
  }
  return text;
}

}  // namespace sefta_tool
