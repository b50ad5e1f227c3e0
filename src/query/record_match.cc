#include "query/record_match.h"

#include <cwchar>

#include "collection/collection.h"
#include "collection/objects.h"
#include "query/find_property.h"
#include "query/find_resource.h"
#include "repository/cobr_object.h"

namespace sefta::query {
namespace {

bool PropertyMatches(ImpHandle collection, const SeftaRecordQuery& query) {
  char* name = const_cast<char*>(query.name);
  int64_t id = 0;
  if (query.value == nullptr) {
    return iFindProperty(collection, &name, &id, nullptr, query.flags, nullptr,
                         nullptr, kFindPropTexts) == SEFTA_OK;
  }
  VARIANT value;
  VariantInit(&value);
  const bool found = iFindProperty(collection, &name, &id, &value,
                                   query.flags, nullptr, nullptr,
                                   kFindPropTexts) == SEFTA_OK;
  const bool same = found && SameValue(value, *query.value);
  VariantClear(&value);
  return same;
}

// The find of one group by name, then of its member by the match text.
bool GroupMatches(ImpHandle collection, const char* groupName,
                  const SeftaRecordQuery& query) {
  char* name = const_cast<char*>(groupName);
  int64_t id = 0;
  int32_t level = 0;
  const char* pattern = query.folder != nullptr ? nullptr
                        : query.workstation != nullptr ? query.workstation
                                                       : "*";
  return iSefFindRes(collection, &name, &id, pattern, query.folder, &level,
                     query.flags) == SEFTA_OK;
}

// Every resource group by the name of its first member: the names a host
// would find the groups by.
bool AnyGroupMatches(ImpHandle collection, const SeftaRecordQuery& query) {
  uint32_t slot = collection::PtrVector::kBeforeFirst;
  while (const auto* element = static_cast<const collection::ElemObj*>(
             collection->elements.Next(slot))) {
    if (element->kind != collection::kElemObjects || element->count == 0 ||
        element->objects == nullptr) {
      continue;
    }
    repo::COBRObject wrapper;
    const char* name = nullptr;
    try {
      wrapper.Attach(element->objects[0], false);
      if (wrapper.IsA(collection::kResourceClass) != 1) {
        wrapper.Detach();
        continue;
      }
      wrapper.GetItemPtr(collection::kItemName, name);
      wrapper.Detach();
    } catch (repo::COBRError&) {
      continue;  // an object that does not read is found by no find either
    }
    if (name != nullptr && name[0] != '\0' &&
        GroupMatches(collection, name, query)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool SameValue(const VARIANT& a, const VARIANT& b) {
  if (V_VT(&a) != V_VT(&b)) return false;
  switch (V_VT(&a)) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_I1:
      return V_I1(&a) == V_I1(&b);
    case VT_UI1:
      return V_UI1(&a) == V_UI1(&b);
    case VT_I2:
      return V_I2(&a) == V_I2(&b);
    case VT_UI2:
      return V_UI2(&a) == V_UI2(&b);
    case VT_BOOL:
      return V_BOOL(&a) == V_BOOL(&b);
    case VT_I4:
      return V_I4(&a) == V_I4(&b);
    case VT_UI4:
      return V_UI4(&a) == V_UI4(&b);
    case VT_INT:
      return V_INT(&a) == V_INT(&b);
    case VT_UINT:
      return V_UINT(&a) == V_UINT(&b);
    case VT_ERROR:
      return V_ERROR(&a) == V_ERROR(&b);
    case VT_I8:
      return V_I8(&a) == V_I8(&b);
    case VT_UI8:
      return V_UI8(&a) == V_UI8(&b);
    case VT_CY:
      return V_CY(&a).int64 == V_CY(&b).int64;
    case VT_R4:
      return V_R4(&a) == V_R4(&b);
    case VT_R8:
      return V_R8(&a) == V_R8(&b);
    case VT_DATE:
      return V_DATE(&a) == V_DATE(&b);
    case VT_BSTR: {
      const unsigned length = SysStringLen(V_BSTR(&a));
      return length == SysStringLen(V_BSTR(&b)) &&
             (length == 0 ||
              std::wmemcmp(V_BSTR(&a), V_BSTR(&b), length) == 0);
    }
    default:
      return false;
  }
}

bool iRecordMatches(ImpHandle collection, const SeftaRecordQuery& query) {
  if (query.what == SEFTA_MATCH_PROPERTY) {
    return PropertyMatches(collection, query);
  }
  if (query.name != nullptr) return GroupMatches(collection, query.name, query);
  return AnyGroupMatches(collection, query);
}

}  // namespace sefta::query
