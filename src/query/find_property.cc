#include "query/find_property.h"

#include <memory>

#include "collection/lookup.h"
#include "collection/names.h"
#include "collection/objects.h"
#include "frame/log.h"
#include "os/memory.h"

namespace sefta::query {
namespace {

constexpr int64_t kNoId = -1;
constexpr int32_t kHiddenValue = 0x400;

struct KeyFree {
  void operator()(char* key) const { os::MemFree(key); }
};
using Key = std::unique_ptr<char, KeyFree>;

bool SearchesByName(uint32_t searchMode) {
  return searchMode == collection::kSearchByName ||
         searchMode == collection::kSearchByNameAlt;
}

// Reads the primary object of `element` into the caller's outputs.
SeftaStatus Deliver(collection::ElemObj* element, uint32_t searchMode,
                    char** name, int64_t* id, VARIANT* value, int32_t* outFlags,
                    wchar_t* category, const FindPropTexts& texts) {
  collection::Property wrapper;
  try {
    wrapper.Attach(element->objects[0], false);
    int32_t flags = 0;
    wrapper.GetItem(collection::kItemFlags, flags);
    if (IsHiddenFrom(flags, searchMode)) return SEFTA_NOT_FOUND;

    if (SearchesByName(searchMode)) {
      if (id != nullptr) wrapper.GetItem(collection::kItemId, *id);
    } else if (name != nullptr) {
      const char* ownName = nullptr;
      wrapper.GetItemPtr(collection::kItemName, ownName);
      *name = const_cast<char*>(ownName);
    }
    if (outFlags != nullptr) *outFlags = flags;
    if (category != nullptr) {
      const wchar_t* text = nullptr;
      wrapper.GetItemPtr(collection::kItemCategory, text);
      CopyCategory(category, text);
    }
    if (value != nullptr) {
      // The repository hands out a copy that the caller clears; whatever
      // the caller's variable held is not released here. Read last: after
      // a failure (status 6) the caller owns no copy it would not clear.
      VARIANT copy;
      VariantInit(&copy);
      wrapper.GetItem(collection::kItemValue, copy);
      *value = copy;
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
  Key key;
  if (searchMode != collection::kSearchById && name != nullptr &&
      *name != nullptr) {
    key.reset(collection::CopyName(*name, SearchesByName(searchMode)));
    if (key == nullptr) {
      SEFTA_FAIL("%s", texts.noMemory);
      return SEFTA_CANNOT;
    }
  }

  uint32_t slot = collection::kNoSlot;
  SeftaStatus status =
      collection::iFindObjectIdx(collection, searchId, key.get(), &slot, flags);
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
