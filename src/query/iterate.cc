/*
 * Steps a caller's iterator record through a collection one object at a time and delivers the
 * items asked for, with separate walks for properties and for resources. The public forms only
 * pack their output pointers and a walk kind into one structure; a shared step then moves the
 * record, attaches to the next handle and either delivers it or passes it over. All position lives
 * in the record, so each call resumes where the last one stopped, and a finished record stays
 * finished. The two counting functions total the handles without reading any object.
 */
#include "query/iterate.h"

#include "collection/objects.h"
#include "frame/log.h"

namespace sefta::query {
namespace {

constexpr uint32_t kSearchModeBits = 0xF0;
constexpr uint32_t kShowHidden = 0x40;
constexpr int32_t kHiddenBits = 0xF00;
constexpr int32_t kHidden = 0x400;
constexpr uint32_t kCategoryChars = SEFTA_CATEGORY_CHARS;

// What the four walks differ in.
enum class Walk { kProp, kPropEx, kPropEx1, kRes };

// The caller's output pointers; any may be null.
struct Outputs {
  // For the two text pointers no copy is made: the caller receives the pointer that GetItemPtr
  // gave.
  char** name = nullptr;
  int64_t* id = nullptr;
  VARIANT* value = nullptr;
  int32_t* outFlags = nullptr;
  wchar_t* category = nullptr;
  char** workstation = nullptr;
  int32_t* level = nullptr;
};

void TraceDelivered(Walk walk, const char* name) {
  // A null name must not reach the %s of the trace, so it is shown as empty text.
  const char* shown = name != nullptr ? name : "";
  switch (walk) {
    case Walk::kProp:
      SEFTA_TRACE("iFindNextProp: bFound=TRUE %s", shown);
      break;
    case Walk::kPropEx:
      SEFTA_TRACE("iFindNextPropEx: bFound=TRUE");
      break;
    case Walk::kPropEx1:
      SEFTA_TRACE("iFindNextPropEx1: bFound=TRUE %s", shown);
      break;
    case Walk::kRes:
      SEFTA_TRACE("iFindNextObj: %s", shown);
      break;
  }
}

void CopyCategory(const wchar_t* text, wchar_t* into) {
  uint32_t i = 0;
  if (text != nullptr) {
    // Testing i + 1 keeps the last place free for the terminating zero, so a longer category is
    // cut rather than overrunning the buffer; null or empty text gives just the zero.
    for (; i + 1 < kCategoryChars && text[i] != L'\0'; ++i) into[i] = text[i];
  }
  into[i] = L'\0';
}

// Reads one property; false when it is to be passed over. Repository
// errors reach the caller.
bool ReadProperty(Walk walk, void* handle, uint32_t flags, const Outputs& out) {
  collection::Property property;
  if (property.Attach(handle, false) == 0) return false;
  int32_t itemFlags = 0;
  property.GetItem(collection::kItemFlags, itemFlags);
  // The four bits are compared as one number, not tested singly: item flags 0x400 or 0x1400 are
  // hidden, 0x500 is not. A walk whose bits 4-7 are exactly 0x40 sees hidden objects too.
  if ((itemFlags & kHiddenBits) == kHidden &&
      (flags & kSearchModeBits) != kShowHidden) {
    return false;
  }
  const char* name = nullptr;
  // Read even when the caller did not ask for it, since the trace uses it; a failure here still
  // comes before any output is written.
  property.GetItemPtr(collection::kItemName, name);
  if (out.id != nullptr) property.GetItem(collection::kItemId, *out.id);
  if (out.name != nullptr) *out.name = const_cast<char*>(name);
  if (walk == Walk::kPropEx || walk == Walk::kPropEx1) {
    if (out.outFlags != nullptr) *out.outFlags = itemFlags;
  }
  if (walk == Walk::kPropEx1 && out.category != nullptr) {
    const wchar_t* category = nullptr;
    property.GetItemPtr(collection::kItemCategory, category);
    CopyCategory(category, out.category);
  }
  // The value is the caller's own copy: read it last, so that no later
  // failure passes the object over with a copy already made.
  if (out.value != nullptr)
    property.GetItem(collection::kItemValue, *out.value);
  TraceDelivered(walk, name);
  return true;
}

bool ReadResource(void* handle, const Outputs& out) {
  collection::Resource resource;
  resource.Attach(handle, false);
  // "Level" is read whatever the caller asked for: only resources have it,
  // so a property is passed over even when just the id and name are wanted.
  int32_t level = 0;
  resource.GetItem(collection::kItemLevel, level);
  const char* name = nullptr;
  resource.GetItemPtr(collection::kItemName, name);
  if (out.workstation != nullptr) {
    const char* workstation = nullptr;
    resource.GetItemPtr(collection::kItemWorkstation, workstation);
    *out.workstation = const_cast<char*>(workstation);
  }
  // A failure here passes the object over with the workstation pointer already stored, so outputs
  // count only when the step returns SEFTA_OK.
  if (out.id != nullptr) resource.GetItem(collection::kItemId, *out.id);
  if (out.name != nullptr) *out.name = const_cast<char*>(name);
  if (out.level != nullptr) *out.level = level;
  TraceDelivered(Walk::kRes, name);
  return true;
}

// Finishes the walk.
SeftaStatus Finish(ImpIterator* record) {
  // With both fields at kNoSlot, later calls return SEFTA_NOT_FOUND at once instead of starting
  // over.
  record->index = collection::kNoSlot;
  record->slot = collection::kNoSlot;
  return SEFTA_NOT_FOUND;
}

// The one step of every walk.
SeftaStatus Step(Walk walk, ImpCollection* collection, ImpIterator* record,
                 uint32_t flags, const Outputs& out) {
  if (record->slot == collection::kNoSlot) return SEFTA_NOT_FOUND;
  collection::ElemObj* element =
      collection::ElementAt(collection, record->slot);
  // The element was removed since the last call.
  if (element == nullptr) return Finish(record);
  for (;;) {
    // Returned before the index moves, so calling again with the same record gives the same answer
    // until its slot is changed.
    if (element->kind == collection::kElemBuffer) return SEFTA_ON_BUFFER;
    // kNoSlot as index means that nothing of this element was visited yet. With two handles,
    // successive calls try index 0, then 1; index 2 then reaches the end and moves to the next
    // element.
    record->index =
        record->index == collection::kNoSlot ? 0 : record->index + 1;
    // An element without a handle array counts as empty whatever its count says, which keeps the
    // array access below from using a null pointer.
    uint32_t held = element->objects != nullptr ? element->count : 0;
    if (record->index >= held) {
      // Next moves this slot on to the element it returns. The index is reset along with it, and
      // the loop then checks the new element's kind before taking a handle from it.
      uint32_t slot = record->slot;
      auto* next =
          static_cast<collection::ElemObj*>(collection->elements.Next(slot));
      if (next == nullptr) return Finish(record);
      element = next;
      record->slot = slot;
      record->index = collection::kNoSlot;
      continue;
    }
    void* handle = element->objects[record->index];
    try {
      bool delivered = walk == Walk::kRes
                           ? ReadResource(handle, out)
                           : ReadProperty(walk, handle, flags, out);
      // The record keeps the delivered index, so the next call begins with the object after it. A
      // false result or a repository error loops on instead.
      if (delivered) return SEFTA_OK;
    } catch (repo::COBRError&) {
      // Most often an object of the other kind: passed over quietly.
    }
  }
}

uint32_t HandleCount(const ImpCollection* collection) {
  uint32_t total = 0;
  // Starting before the first slot lets Next return the first element too; null ends the loop.
  // Elements holding 3 and 2 handles with a buffer between them give 5. Hidden objects and objects
  // of either kind are included, so a walk can deliver fewer than this total.
  uint32_t slot = collection::PtrVector::kBeforeFirst;
  while (void* entry = collection->elements.Next(slot)) {
    const auto* element = static_cast<const collection::ElemObj*>(entry);
    if (element->kind == collection::kElemObjects &&
        element->objects != nullptr) {
      total += element->count;
    }
  }
  return total;
}

}  // namespace

SeftaStatus iFindNextProp(ImpCollection* collection, ImpIterator* record,
                          char** name, int64_t* id, VARIANT* value,
                          uint32_t flags) {
  Outputs out;
  out.name = name;
  out.id = id;
  out.value = value;
  return Step(Walk::kProp, collection, record, flags, out);
}

SeftaStatus iFindNextPropEx(ImpCollection* collection, ImpIterator* record,
                            char** name, int64_t* id, VARIANT* value,
                            uint32_t flags, int32_t* outFlags) {
  Outputs out;
  out.name = name;
  out.id = id;
  out.value = value;
  out.outFlags = outFlags;
  return Step(Walk::kPropEx, collection, record, flags, out);
}

SeftaStatus iFindNextPropEx1(ImpCollection* collection, ImpIterator* record,
                             char** name, int64_t* id, VARIANT* value,
                             uint32_t flags, int32_t* outFlags,
                             wchar_t* category) {
  Outputs out;
  out.name = name;
  out.id = id;
  out.value = value;
  out.outFlags = outFlags;
  out.category = category;
  return Step(Walk::kPropEx1, collection, record, flags, out);
}

SeftaStatus iFindNextObj(ImpCollection* collection, ImpIterator* record,
                         char** workstation, char** name, int64_t* id,
                         int32_t* level) {
  Outputs out;
  out.workstation = workstation;
  out.name = name;
  out.id = id;
  out.level = level;
  // The zero flags have no effect, since the resource reader takes none and does no hidden test.
  return Step(Walk::kRes, collection, record, 0, out);
}

SeftaStatus iSefGetNumOfProp(ImpCollection* collection, uint32_t* count) {
  *count = HandleCount(collection);
  return SEFTA_OK;
}

SeftaStatus iSefGetNumOfRes(ImpCollection* collection, uint32_t* count) {
  *count = HandleCount(collection);
  return SEFTA_OK;
}

}  // namespace sefta::query
