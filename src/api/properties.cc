// Exported functions of the properties family: adding and finding.
#include "collection/collection.h"
#include "collection/objects.h"
#include "edit/add_property.h"
#include "frame/library_state.h"
#include "frame/log.h"
#include "query/find_property.h"
#include "sefta/sefta.h"

namespace {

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
    property.SetItem(sefta::collection::kItemId, id);
    // A missing value is stored as an empty one.
    VARIANT empty;
    VariantInit(&empty);
    property.SetItem(sefta::collection::kItemValue,
                     value != nullptr ? *value : empty);
    property.SetItem(sefta::collection::kItemName, name);
    property.SetItem(sefta::collection::kItemFlags,
                     static_cast<int32_t>(flags));
    if (withCategory)
      property.SetItem(sefta::collection::kItemCategory, category);
    return sefta::edit::iAddProperties(handle, &property, flags);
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
