#include "query/find_resource.h"

#include "collection/lookup.h"
#include "collection/objects.h"
#include "frame/log.h"
#include "base/ascii_fold.h"

namespace sefta::query {
namespace {

constexpr uint32_t kSearchModeMask = 0xF0;

// The two forms do the same work and differ only in what they report.
struct FindResTexts {
  const char* nullHandle;
  const char* nullName;
  const char* invalidId;
  const char* emptyList;
  const char* attachError;
  bool reportsCompletion;  // "iSefFindResEx Completed res %d"
};

constexpr FindResTexts kFindResTexts = {
    "iSefFindRes NULL Handle", "iSefFindRes error Null Name",
    "iSefFindRes error Invalid Id", "Object list empty",
    "Failed Resource Attach OBR Error %s", false};
constexpr FindResTexts kFindResExTexts = {
    "iSefFindResEx NULL Handle", "iSefFindResEx error Null Name",
    "iSefFindResEx error Invalid Id", "iSefFindResEx Object list empty",
    "iSefFindResEx Failed Resource Attach OBR Error %s", true};

enum class SearchKind { kByName, kById, kNeither };

// True when `text` (null, or `length` bytes) reads, up to its first zero
// byte, as `match` in any letter case: what EqualNoCase(text, match)
// answers. A text holds no zero byte unless a stored object put one there;
// then only the bytes before it count.
bool SameText(const char* text, size_t length,
              const base::CaseBlindText& match) {
  if (text == nullptr || length < match.size()) return false;
  return text[match.size()] == '\0' && match.EqualsSized(text);
}

SeftaStatus Completed(const FindResTexts& texts, SeftaStatus status) {
  if (texts.reportsCompletion) {
    SEFTA_INFO("iSefFindResEx Completed res %d", static_cast<int>(status));
  }
  return status;
}

// Stores the outputs in a fixed order; each output is written only after
// its item was read, so a failure leaves the later ones untouched.
void Deliver(const collection::Resource& entry, SearchKind kind, char** name,
             int64_t* id, int32_t* level) {
  if (level != nullptr) {
    int32_t value = 0;
    entry.GetItem(collection::kItemLevel, value);
    *level = value;
  }
  if (kind == SearchKind::kByName && id != nullptr) {
    int64_t value = 0;
    entry.GetItem(collection::kItemId, value);
    *id = value;
  }
  if (kind == SearchKind::kById && name != nullptr) {
    const char* value = nullptr;
    entry.GetItemPtr(collection::kItemName, value);
    *name = const_cast<char*>(value);
  }
}

SeftaStatus FindResource(const FindResTexts& texts, ImpCollection* collection,
                         char** name, int64_t* id, const char* pattern,
                         const char* folder, int32_t* level, uint32_t flags) {
  if (collection == nullptr) {
    SEFTA_FAIL("%s", texts.nullHandle);
    return SEFTA_INVALID_PARAMETER;
  }
  const char* matchText = pattern != nullptr ? pattern : folder;
  if (matchText == nullptr) {
    SEFTA_FAIL("%s", texts.nullHandle);
    return SEFTA_INVALID_PARAMETER;
  }
  const char* item = pattern != nullptr ? collection::kItemWorkstation
                                        : collection::kItemFolder;

  SearchKind kind = SearchKind::kNeither;
  int64_t searchId = -1;
  const char* searchName = nullptr;
  uint32_t searchMode = flags & kSearchModeMask;
  if (searchMode == collection::kSearchByName ||
      searchMode == collection::kSearchByNameAlt) {
    if (name == nullptr || *name == nullptr || (*name)[0] == '\0') {
      SEFTA_FAIL("%s", texts.nullName);
      return SEFTA_INVALID_PARAMETER;
    }
    searchName = *name;
    kind = SearchKind::kByName;
  } else if (searchMode == collection::kSearchById) {
    if (id == nullptr || *id == -1) {
      SEFTA_FAIL("%s", texts.invalidId);
      return SEFTA_INVALID_PARAMETER;
    }
    searchId = *id;
    kind = SearchKind::kById;
  }

  uint32_t slot = collection::kNoSlot;
  SeftaStatus status = collection::iFindObjectIdx(collection, searchId,
                                                  searchName, &slot, flags);
  if (status != SEFTA_OK) return Completed(texts, status);

  collection::ElemObj* group = collection::ElementAt(collection, slot);
  if (group == nullptr || group->kind != collection::kElemObjects ||
      group->count == 0 || group->objects == nullptr) {
    SEFTA_FAIL("%s", texts.emptyList);
    return SEFTA_NOT_FOUND;
  }

  collection::Resource entry;
  if (matchText[0] == '*') {
    try {
      entry.Attach(group->objects[0], false);
      Deliver(entry, kind, name, id, level);
      entry.Detach();
    } catch (repo::COBRError& error) {
      SEFTA_FAIL(texts.attachError, error.PrintError());
    }
    return Completed(texts, SEFTA_OK);
  }

  // The entries of a group share their class, so the compared item is
  // looked up by name once; and the match text is measured and folded
  // once, so that an entry's text that is shorter (or longer) is passed
  // over without comparing its letters.
  status = SEFTA_NOT_FOUND;
  repo::ItemPosition compared(item);
  const base::CaseBlindText match(matchText);
  for (uint16_t i = 0; i < group->count; ++i) {
    try {
      entry.Attach(group->objects[i], false);
      const char* text = nullptr;
      size_t length = 0;
      entry.GetItemPtr(compared, text, length);
      if (!SameText(text, length, match)) continue;
      Deliver(entry, kind, name, id, level);
      entry.Detach();
      status = SEFTA_OK;
      break;
    } catch (repo::COBRError& error) {
      // One unreadable entry does not end the search.
      SEFTA_FAIL(texts.attachError, error.PrintError());
    }
  }
  return Completed(texts, status);
}

}  // namespace

SeftaStatus iSefFindRes(ImpCollection* collection, char** name, int64_t* id,
                        const char* pattern, const char* folder,
                        int32_t* level, uint32_t flags) {
  return FindResource(kFindResTexts, collection, name, id, pattern, folder,
                      level, flags);
}

SeftaStatus iSefFindResEx(ImpCollection* collection, char** name, int64_t* id,
                          const char* pattern, const char* folder,
                          int32_t* level, void* /*reserved*/, uint32_t flags) {
  return FindResource(kFindResExTexts, collection, name, id, pattern, folder,
                      level, flags);
}

}  // namespace sefta::query
