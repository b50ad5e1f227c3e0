/*
 * Fills protobuf messages from the same generators that fill the library's collections, so that
 * both sides carry equal content. CollectionMessage gives each property an element of its own,
 * then gathers the resources in elements of up to three; PropertiesMessage writes properties
 * alone. Both convert values through SetValue, which first turns a BSTR into bytes.
 */
#include "support/messages.h"

#include <string>

namespace sefta_bench {

namespace {

// A BSTR as the UTF-8 that a string field holds.
std::string Utf8(BSTR text) {
  // The length comes from SysStringLen, so embedded nulls are kept, and a null BSTR gives an empty
  // string. For example, 0xE9 is below 0x800 and becomes 0xC3 0xA9.
  std::string out;
  for (unsigned i = 0; text != nullptr && i < SysStringLen(text); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void SetValue(Value* out, const VARIANT* v) {
  switch (V_VT(v)) {
    case VT_I4:
      out->set_i4(V_I4(v));
      break;
    case VT_R8:
      out->set_r8(V_R8(v));
      break;
    case VT_BSTR:
      out->set_text(Utf8(V_BSTR(v)));
      break;
    // Values makes only four types, so what is left here is VT_BOOL; a new type there needs a case
    // of its own.
    default:
      out->set_flag(V_BOOL(v) != VARIANT_FALSE);
      break;
  }
}

std::string Utf8(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    out.push_back(static_cast<char>(*text));  // the categories are ASCII
  }
  return out;
}

}  // namespace

Collection CollectionMessage(uint32_t n, Mix mix) {
  Collection message;
  message.set_mixed(false);
  // An odd n gives its extra object to the resources, as in MixedCollection: 11 makes 5 properties
  // and 6 resources, so 5 + 2 elements.
  uint32_t propertyCount = n / 2;
  Properties properties(propertyCount, mix);
  for (uint32_t i = 0; i < propertyCount; ++i) {
    Property* p = message.add_elements()->add_properties();
    p->set_id(i);
    p->set_name(properties.names[i]);
    p->set_flags(static_cast<int32_t>(kPropertyFlags));
    if (const wchar_t* category = PropertyCategory(i)) {
      p->set_category(Utf8(category));
    }
    SetValue(p->mutable_value(), properties.values.at(i));
  }
  Element* group = nullptr;
  for (const ResourceSpec& spec : Resources(n - propertyCount, mix)) {
    // Resources lists the members of a group one after another, so a full element means that the
    // next group begins.
    if (group == nullptr || group->resources_size() == int{kGroupSize}) {
      group = message.add_elements();
    }
    Resource* r = group->add_resources();
    r->set_id(spec.id);
    r->set_name(spec.name);
    r->set_level(spec.level);
    r->set_workstation(spec.workstation);
    r->set_folder(spec.folder);
  }
  return message;
}

Collection PropertiesMessage(Properties& properties, int64_t idBase) {
  Collection message;
  message.set_mixed(false);
  for (uint32_t i = 0; i < properties.values.size(); ++i) {
    Property* p = message.add_elements()->add_properties();
    // With an idBase of 1000000 the third property gets id 1000002.
    p->set_id(idBase + i);
    p->set_name(properties.names[i]);
    p->set_flags(static_cast<int32_t>(kPropertyFlags));
    SetValue(p->mutable_value(), properties.values.at(i));
  }
  return message;
}

}  // namespace sefta_bench
