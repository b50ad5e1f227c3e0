#include "query/find_property.h"

#include <memory>

#include "collection/lookup.h"
#include "collection/names.h"
#include "collection/objects.h"
#include "frame/log.h"
#include "os/memory.h"
#include "repository/object_items.h"

namespace sefta::query {
namespace {

constexpr int64_t kNoId = -1;
constexpr int32_t kHiddenValue = 0x400;

bool SearchesByName(uint32_t searchMode) {
  return searchMode == collection::kSearchByName ||
         searchMode == collection::kSearchByNameAlt;
}

using sefta::repo::ItemSlot;
using sefta::repo::ItemType;

// The items a find reads of the property, in the order it reads them.
enum : size_t { kFlags, kId, kName, kCategory, kValue };
const sefta::repo::ItemSlots<5> kPropertyItems{
    repo::ItemSlot{&collection::kKeyFlags, repo::ItemType::kInt32, "GetItem"},
    repo::ItemSlot{&collection::kKeyId, repo::ItemType::kInt64, "GetItem"},
    repo::ItemSlot{&collection::kKeyName, repo::ItemType::kText, "GetItemPtr"},
    repo::ItemSlot{&collection::kKeyCategory, repo::ItemType::kWideText, "GetItemPtr"},
    repo::ItemSlot{&collection::kKeyValue, repo::ItemType::kVariant, "GetItem"}};

// Reads the primary object of `element` into the caller's outputs. The
// object is taken once; its items are read in the order of before, each
// output written after its item was read.
SeftaStatus Deliver(collection::ElemObj* element, uint32_t searchMode, char** name,
                    int64_t* id, VARIANT* value, int32_t* outFlags,
                    wchar_t* category, const FindPropTexts& texts) {
  sefta::repo::ObjectItems<5> property(kPropertyItems);
  try {
    property.Take(element->objects[0]);
    int32_t flags = property.Int32(kFlags);
    if (IsHiddenFrom(flags, searchMode)) return SEFTA_NOT_FOUND;

    if (SearchesByName(searchMode)) {
      if (id != nullptr) *id = property.Int64(kId);
    } else if (name != nullptr) {
      *name = const_cast<char*>(property.Text(kName));
    }
    if (outFlags != nullptr) *outFlags = flags;
    if (category != nullptr) CopyCategory(category, property.Wide(kCategory));
    if (value != nullptr) {
      // The repository hands out a copy that the caller clears; whatever
      // the caller's variable held is not released here. Read last: after
      // a failure (status 6) the caller owns no copy it would not clear.
      property.CopyVariant(kValue, value);
    }
    return SEFTA_OK;
  } catch (repo::COBRError& error) {
    SEFTA_FAIL(texts.repositoryFailure, error.PrintError());
    return SEFTA_REPOSITORY_FAILURE;
  }
}

}  // namespace

const FindPropTexts kFindPropTexts = {
    "SeftaFindProp Invalid Parameter",
    "SeftaFindProp error Null Name",
    "SeftaFindProp error Invalid Id",
    "SeftaFindProp MEMORY ALLOCATION FAIL",
    "Object list empty",
    "Failed Resource Attach OBR Error %s",
};

// SeftaFindPropEx reports a missing name with SeftaFindProp's text.
const FindPropTexts kFindPropExTexts = {
    "SeftaFindPropEx Invalid Parameter",
    "SeftaFindProp error Null Name",
    "SeftaFindPropEx error Invalid Id",
    "SeftaFindPropEx MEMORY ALLOCATION FAIL",
    "Object list empty",
    "Failed Resource Attach OBR Error %s",
};

const FindPropTexts kFindPropEx1Texts = {
    "SeftaFindPropEx1 Invalid Parameter",
    "SeftaFindPropEx1 error Null Name",
    "SeftaFindPropEx1 error Invalid Id",
    "SeftaFindPropEx1 MEMORY ALLOCATION FAIL",
    "SeftaFindPropEx1 Object list empty",
    "SeftaFindPropEx1 Failed Resource Attach OBR Error %s",
};

bool IsHiddenFrom(int32_t propertyFlags, uint32_t searchMode) {
  return (propertyFlags & kHiddenMask) == kHiddenValue &&
         searchMode != collection::kSearchByNameAlt;
}

void CopyCategory(wchar_t* buffer, const wchar_t* category) {
  size_t length = 0;
  if (category != nullptr) {
    while (length < SEFTA_CATEGORY_CHARS - 1 && category[length] != L'\0') {
      buffer[length] = category[length];
      ++length;
    }
  }
  buffer[length] = L'\0';
}

SeftaStatus iFindProperty(ImpCollection* collection, char** name, int64_t* id,
                          VARIANT* value, uint32_t flags, int32_t* outFlags,
                          wchar_t* category, const FindPropTexts& texts) {
  if (collection == nullptr) {
    SEFTA_FAIL("%s", texts.invalidParameter);
    return SEFTA_INVALID_PARAMETER;
  }
  const uint32_t searchMode = flags & kSearchModeMask;
  int64_t searchId = kNoId;
  if (SearchesByName(searchMode)) {
    if (name == nullptr || *name == nullptr || **name == '\0') {
      SEFTA_FAIL("%s", texts.nullName);
      return SEFTA_INVALID_PARAMETER;
    }
  } else if (searchMode == collection::kSearchById) {
    if (id == nullptr || *id == kNoId) {
      SEFTA_FAIL("%s", texts.invalidId);
      return SEFTA_INVALID_PARAMETER;
    }
    searchId = *id;
  }

  // By name the key is lower-cased as the name cache holds property names;
  // by id there is none; any other mode hands the lookup the name as given,
  // and the lookup decides.
  collection::NameKey key;
  if (searchMode != collection::kSearchById && name != nullptr && *name != nullptr &&
      !key.MakeForLookup(*name, SearchesByName(searchMode))) {
    SEFTA_FAIL("%s", texts.noMemory);
    return SEFTA_CANNOT;
  }

  uint32_t slot = collection::kNoSlot;
  SeftaStatus status = collection::iFindObjectIdx(collection, searchId, key.get(),
                                      key.size(), &slot, flags);
  if (status != SEFTA_OK) return status;

  collection::ElemObj* element = collection::ElementAt(collection, slot);
  if (element == nullptr || element->kind != collection::kElemObjects ||
      element->count == 0 || element->objects == nullptr) {
    SEFTA_FAIL("%s", texts.objectListEmpty);
    return SEFTA_NOT_FOUND;
  }
  return Deliver(element, searchMode, name, id, value, outFlags, category,
                 texts);
}

}  // namespace sefta::query
