// Exported functions of the properties family: adding and finding.
#include "collection/collection.h"
#include "collection/objects.h"
#include "edit/add_property.h"
#include "frame/library_state.h"
#include "frame/log.h"
#include "query/find_property.h"
#include "repository/object_items.h"
#include "sefta/sefta.h"

namespace {

using sefta::repo::ItemSlot;
using sefta::repo::ItemType;

// The items an add sets, in the order it sets them.
enum : size_t { kId, kValue, kName, kFlags, kCategory };
const sefta::repo::ItemSlots<5> kNewProperty{
    ItemSlot{&sefta::collection::kKeyId, ItemType::kInt64, "SetItem"},
    ItemSlot{&sefta::collection::kKeyValue, ItemType::kVariant, "SetItem"},
    ItemSlot{&sefta::collection::kKeyName, ItemType::kText, "SetItem"},
    ItemSlot{&sefta::collection::kKeyFlags, ItemType::kInt32, "SetItem"},
    ItemSlot{&sefta::collection::kKeyCategory, ItemType::kWideText, "SetItem"}};

// Builds the property in seftaProject, sets its items in the order Id,
// Value, Name, Flags (and Category for the Ex1 form) and adds it. A
// property the collection did not take goes with the wrapper, also when a
// repository failure ends the add.
SeftaStatus AddProperty(const char* function, ImpHandle handle, int64_t id,
                        const char* name, const VARIANT* value, uint32_t flags,
                        bool withCategory, const wchar_t* category) {
  if (handle == nullptr) {
    SEFTA_FAIL("%s Invalid Parameter", function);
    return SEFTA_INVALID_PARAMETER;
  }
  sefta::collection::Property property(sefta::frame::seftaProject, nullptr);
  try {
    property.Create(nullptr, nullptr);
    // The new object is taken once and its items set where its class keeps
    // them.
    sefta::repo::ObjectItems<5> items(kNewProperty);
    items.Take(static_cast<void*>(property));
    items.SetInt64(kId, id);
    // A missing value is stored as an empty one.
    VARIANT empty;
    VariantInit(&empty);
    items.SetVariant(kValue, value != nullptr ? *value : empty);
    items.SetText(kName, name);
    items.SetInt32(kFlags, static_cast<int32_t>(flags));
    if (withCategory) items.SetWide(kCategory, category);
    return sefta::edit::iAddNewProperty(handle, &property, name, id, flags);
  } catch (sefta::repo::COBRError& error) {
    SEFTA_FAIL("%s OBR Error %s", function, error.PrintError());
    return SEFTA_STREAM_FAILURE;
  }
}

}  // namespace

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaAddProperty(ImpHandle handle, int64_t id,
                                          const char* name, VARIANT* value,
                                          uint32_t flags) {
  return AddProperty("SeftaAddProperty", handle, id, name, value, flags,
                     false, nullptr);
}

SEFTA_EXPORT SeftaStatus SeftaAddPropertyEx1(ImpHandle handle, int64_t id,
                                             const char* name, VARIANT* value,
                                             uint32_t flags,
                                             const wchar_t* category) {
  return AddProperty("SeftaAddPropertyEx1", handle, id, name, value, flags,
                     true, category);
}

SEFTA_EXPORT SeftaStatus SeftaFindProp(ImpHandle handle, char** name,
                                       int64_t* id, VARIANT* value,
                                       uint32_t flags) {
  return sefta::query::iFindProperty(handle, name, id, value, flags, nullptr,
                                     nullptr, sefta::query::kFindPropTexts);
}

SEFTA_EXPORT SeftaStatus SeftaFindPropEx(ImpHandle handle, char** name,
                                         int64_t* id, VARIANT* value,
                                         uint32_t flags, int32_t* outFlags) {
  return sefta::query::iFindProperty(handle, name, id, value, flags, outFlags,
                                     nullptr, sefta::query::kFindPropExTexts);
}

SEFTA_EXPORT SeftaStatus SeftaFindPropEx1(ImpHandle handle, char** name,
                                          int64_t* id, VARIANT* value,
                                          uint32_t flags, int32_t* outFlags,
                                          wchar_t* category) {
  return sefta::query::iFindProperty(handle, name, id, value, flags, outFlags,
                                     category, sefta::query::kFindPropEx1Texts);
}

}  // extern "C"
