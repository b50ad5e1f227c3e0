// Finding one property of a collection by name or by id: the one algorithm
// behind SeftaFindProp, SeftaFindPropEx and SeftaFindPropEx1, which differ
// only in what they deliver and in the texts of their messages.
#ifndef SEFTA_QUERY_FIND_PROPERTY_H_
#define SEFTA_QUERY_FIND_PROPERTY_H_

#include <cstdint>

#include "collection/collection.h"

namespace sefta::query {

constexpr uint32_t kSearchModeMask = 0xF0;
constexpr int32_t kHiddenMask = 0xF00;

// True when a property with this Flags item is hidden from a find or walk
// whose flags carry `searchMode` (bits 4-7): its bits 8-11 are exactly 4
// and the search is not kSearchByNameAlt.
bool IsHiddenFrom(int32_t propertyFlags, uint32_t searchMode);

// Copies a category into a buffer of SEFTA_CATEGORY_CHARS wide characters:
// at most 249 characters and the terminating zero; null gives the empty
// text.
void CopyCategory(wchar_t* buffer, const wchar_t* category);

// The messages of one exported member; every text is complete as logged.
struct FindPropTexts {
  const char* invalidParameter;
  const char* nullName;
  const char* invalidId;
  const char* noMemory;
  const char* objectListEmpty;
  const char* repositoryFailure;  // one %s: the error's text
};

extern const FindPropTexts kFindPropTexts;     // SeftaFindProp
extern const FindPropTexts kFindPropExTexts;   // SeftaFindPropEx
extern const FindPropTexts kFindPropEx1Texts;  // SeftaFindPropEx1

// Finds the property by name (bits 4-7 of `flags` 0x10 or 0x40: *name is
// the input, *id receives the Id) or by id (0x20: *id is the input, *name
// receives a pointer to the object's own Name). *value receives the
// caller's own copy of the Value; *outFlags the Flags item; `category`
// (SEFTA_CATEGORY_CHARS wide characters) the Category, cut to fit. A null
// output is skipped, and an item read only for it is not read.
//
// 1 null handle, missing name or id; 2 no copy of the searched name; 8 not
// found, hidden, or an element without handles; 6 repository failure while
// reading; otherwise the lookup's status. Outputs are written only on 0,
// except those stored before a repository failure.
SeftaStatus iFindProperty(ImpCollection* collection, char** name, int64_t* id,
                          VARIANT* value, uint32_t flags, int32_t* outFlags,
                          wchar_t* category, const FindPropTexts& texts);

}  // namespace sefta::query

#endif  // SEFTA_QUERY_FIND_PROPERTY_H_
