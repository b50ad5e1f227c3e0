#include "query/find_resource.h"

#include <cstring>

#include "collection/lookup.h"
#include "collection/objects.h"
#include "frame/log.h"
#include "base/ascii_fold.h"
#include "base/test_hooks.h"
#include "repository/object_items.h"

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

using sefta::repo::ItemSlot;
using sefta::repo::ItemType;

// The items a find reads of an entry: the compared text, then what it
// delivers.
enum : size_t { kCompared, kLevel, kId, kName };
const sefta::repo::ItemSlots<4> kByWorkstation{
    repo::ItemSlot{&collection::kKeyWorkstation, repo::ItemType::kText, "GetItemPtr"},
    repo::ItemSlot{&collection::kKeyLevel, repo::ItemType::kInt32, "GetItem"},
    repo::ItemSlot{&collection::kKeyId, repo::ItemType::kInt64, "GetItem"},
    repo::ItemSlot{&collection::kKeyName, repo::ItemType::kText, "GetItemPtr"}};
const sefta::repo::ItemSlots<4> kByFolder{
    repo::ItemSlot{&collection::kKeyFolder, repo::ItemType::kText, "GetItemPtr"},
    repo::ItemSlot{&collection::kKeyLevel, repo::ItemType::kInt32, "GetItem"},
    repo::ItemSlot{&collection::kKeyId, repo::ItemType::kInt64, "GetItem"},
    repo::ItemSlot{&collection::kKeyName, repo::ItemType::kText, "GetItemPtr"}};
using Entry = sefta::repo::ObjectItems<4>;
// Entries of a group asked for ahead of the walk.
constexpr uint16_t kEntriesAhead = 4;
// The find by id asks for them only in a collection of at least this many
// elements: the handles of a thousand groups of three (700 KB) fill a
// core's own cache, and below that the requests would only cost their
// instructions.
constexpr uint32_t kPrefetchFromElements = 1024;

// Stores the outputs in a fixed order; each output is written only after
// its item was read, so a failure leaves the later ones untouched.
inline void Deliver(const Entry& entry, SearchKind kind, char** name,
                    int64_t* id, int32_t* level) {
  if (level != nullptr) *level = entry.Int32(kLevel);
  if (kind == SearchKind::kByName && id != nullptr) *id = entry.Int64(kId);
  if (kind == SearchKind::kById && name != nullptr) {
    *name = const_cast<char*>(entry.Text(kName));
  }
}

// Out of line: the finds that QuickFindById answers need none of its room.
[[gnu::noinline]] SeftaStatus FindResource(const FindResTexts& texts, ImpCollection* collection,
                          char** name, int64_t* id, const char* pattern,
                          size_t patternLength, const char* folder,
                          int32_t* level, uint32_t flags) {
  if (collection == nullptr) {
    SEFTA_FAIL("%s", texts.nullHandle);
    return SEFTA_INVALID_PARAMETER;
  }
  const char* matchText = pattern != nullptr ? pattern : folder;
  if (matchText == nullptr) {
    SEFTA_FAIL("%s", texts.nullHandle);
    return SEFTA_INVALID_PARAMETER;
  }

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

  // The entries of a group share their class: each is checked once when it
  // is taken, and its items are where the class keeps them. In a large
  // collection each entry is a wait for main memory; asking for all of
  // them at once makes the waits overlap.
  for (uint16_t i = 0; i < group->count && i < kEntriesAhead; ++i) {
    sefta::repo::PrefetchObject(group->objects[i]);
  }
  Entry entry(pattern != nullptr ? kByWorkstation : kByFolder);
  if (matchText[0] == '*') {
    try {
      entry.Take(group->objects[0]);
      Deliver(entry, kind, name, id, level);
    } catch (repo::COBRError& error) {
      SEFTA_FAIL(texts.attachError, error.PrintError());
    }
    return Completed(texts, SEFTA_OK);
  }

  // The match text is measured and folded once, so that an entry's text
  // that is shorter (or longer) is passed over without comparing letters.
  status = SEFTA_NOT_FOUND;
  const base::CaseBlindText match =
      pattern != nullptr ? base::CaseBlindText(pattern, patternLength)
                         : base::CaseBlindText(folder);
  for (uint16_t i = 0; i < group->count; ++i) {
    try {
      entry.Take(group->objects[i]);
      size_t length = 0;
      const char* text = entry.Text(kCompared, &length);
      if (!SameText(text, length, match)) continue;
      Deliver(entry, kind, name, id, level);
      status = SEFTA_OK;
      break;
    } catch (repo::COBRError& error) {
      // One unreadable entry does not end the search.
      SEFTA_FAIL(texts.attachError, error.PrintError());
    }
  }
  return Completed(texts, status);
}

// True when `text` (null, or `length` bytes) reads, up to its first zero
// byte, as the `patternLength` bytes of `pattern` in any letter case:
// SameText for a match text that is compared once or twice, not folded
// ahead.
bool SameTextAsIs(const char* text, size_t length, const char* pattern,
                  size_t patternLength) {
  if (text == nullptr || length < patternLength) return false;
  return text[patternLength] == '\0' &&
         base::EqualNoCaseSized(text, pattern, patternLength);
}

// The find of a workstation text in a group found by id while the caches
// answer: FindResource's steps on that road in one pass, each check made
// once. It reports and writes nothing unless it answers: true with *status
// when the group was found and an entry matched (outputs written), or when
// no group or no entry matched; false, with nothing written, for anything
// out of the ordinary (no answer from the caches, an empty group, an entry
// that cannot be read), which FindResource then finds and reports from the
// beginning. The test hooks must be disarmed, so that no site is called
// twice. Flattened: every step is in line, the item reads among them.
[[gnu::flatten]] inline bool QuickFindById(ImpCollection* collection, int64_t id,
                   const char* pattern, size_t patternLength, char** name,
                   int32_t* level, SeftaStatus* status) {
  uint32_t slot = 0;
  collection::ElemObj* group = nullptr;
  switch (collection::iFindElementById(collection, id, &slot, &group)) {
    case collection::IdAnswer::kFound:
      break;
    case collection::IdAnswer::kNotFound:
      *status = SEFTA_NOT_FOUND;
      return true;
    case collection::IdAnswer::kNoAnswer:
      return false;
  }
  if (group == nullptr || group->kind != collection::kElemObjects ||
      group->count == 0 || group->objects == nullptr) {
    return false;
  }
  void* const* objects = group->objects;
  const uint16_t count = group->count;
  if (collection->elements.count() >= kPrefetchFromElements) {
    const uint16_t ahead = count < kEntriesAhead ? count : kEntriesAhead;
    for (uint16_t i = 0; i < ahead; ++i) {
      sefta::repo::PrefetchObject(objects[i]);
    }
  }
  Entry entry(kByWorkstation);
  try {
    for (uint16_t i = 0; i < count; ++i) {
      entry.Take(objects[i]);
      size_t length = 0;
      const char* text = entry.Text(kCompared, &length);
      if (!SameTextAsIs(text, length, pattern, patternLength)) continue;
      // Both read before either is written: a failure writes nothing.
      int32_t foundLevel = level != nullptr ? entry.Int32(kLevel) : 0;
      const char* foundName = name != nullptr ? entry.Text(kName) : nullptr;
      if (level != nullptr) *level = foundLevel;
      if (name != nullptr) *name = const_cast<char*>(foundName);
      *status = SEFTA_OK;
      return true;
    }
  } catch (repo::COBRError&) {
    return false;
  }
  *status = SEFTA_NOT_FOUND;
  return true;
}

}  // namespace

SeftaStatus iSefFindRes(ImpCollection* collection, char** name, int64_t* id,
                        const char* pattern, const char* folder,
                        int32_t* level, uint32_t flags) {
  return FindResource(kFindResTexts, collection, name, id, pattern,
                      pattern != nullptr ? std::strlen(pattern) : 0, folder,
                      level, flags);
}

SeftaStatus iSefFindResEx(ImpCollection* collection, char** name, int64_t* id,
                          const char* pattern, const char* folder,
                          int32_t* level, void* /*reserved*/, uint32_t flags) {
  return FindResource(kFindResExTexts, collection, name, id, pattern,
                      pattern != nullptr ? std::strlen(pattern) : 0, folder,
                      level, flags);
}

SeftaStatus iSefFindResByText(ImpCollection* collection, char** name,
                              int64_t* id, const char* workstation,
                              int32_t* level, uint32_t flags, bool exForm) {
  const char* pattern = workstation != nullptr ? workstation : "*";
  const size_t patternLength = strnlen(pattern, kWorkstationBuffer);
  if (patternLength == kWorkstationBuffer) [[unlikely]] return kTextTooLong;
  const FindResTexts& texts = exForm ? kFindResExTexts : kFindResTexts;
  // The common find, by id and a workstation text, in one pass while it
  // goes as expected.
  if (collection != nullptr &&
      (flags & kSearchModeMask) == collection::kSearchById && id != nullptr &&
      *id != -1 && pattern[0] != '*' && !base::testhooks::AnyArmed()) {
    SeftaStatus status = SEFTA_OK;
    if (QuickFindById(collection, *id, pattern, patternLength, name, level,
                      &status)) {
      return Completed(texts, status);
    }
  }
  return FindResource(texts, collection, name, id, pattern, patternLength,
                      nullptr, level, flags);
}

}  // namespace sefta::query
