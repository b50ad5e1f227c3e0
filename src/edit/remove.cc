#include "edit/remove.h"

#include <memory>

#include "collection/lookup.h"
#include "collection/names.h"
#include "frame/log.h"
#include "os/memory.h"

namespace {

struct MemFreeDeleter {
  void operator()(char* text) const { sefta::os::MemFree(text); }
};

bool HoldsObjects(const sefta::collection::ElemObj* element) {
  return element != nullptr && element->kind == sefta::collection::kElemObjects &&
         element->objects != nullptr && element->count > 0;
}

// Empties the element's slot. The callers drop its cache keys right after,
// before any object is deleted, so that no failure later in the removal can
// leave a key pointing at a slot that the next add may give to another
// element.
void TakeOut(ImpCollection* collection, uint32_t slot) {
  collection->elements.RemoveAt(slot);
  collection->elements.Shrink();
}

// Releases an element that has left the collection: the handles of deleted
// objects were set to null; every other object is unloaded, then the handle
// array and the record are freed.
void ReleaseRemoved(sefta::collection::ElemObj* element) {
  uint16_t kept = 0;
  for (uint16_t i = 0; i < element->count; ++i) {
    if (element->objects[i] != nullptr) element->objects[kept++] = element->objects[i];
  }
  element->count = kept;
  sefta::collection::iDeleteElemObj(element);
}

}  // namespace

SeftaStatus iRemoveProp(ImpCollection* collection, sefta::collection::Property* key,
                        uint32_t flags) {
  const char* name = nullptr;
  int64_t id = 0;
  try {
    key->GetItemPtr(sefta::collection::kItemName, name);
    key->GetItem(sefta::collection::kItemId, id);
  } catch (sefta::repo::COBRError& error) {
    SEFTA_FAIL("iRemoveProp Failed accessing to Property object : %s",
               error.PrintError());
    return SEFTA_REPOSITORY_FAILURE;
  }

  // Property names are entered in the name cache lower-cased.
  std::unique_ptr<char, MemFreeDeleter> lower(sefta::collection::CopyName(name, true));
  if (name != nullptr && lower == nullptr) {
    SEFTA_FAIL("iRemoveProp MEMORY ALLOCATION FAIL");
    return SEFTA_CANNOT;
  }
  uint32_t slot = sefta::collection::kNoSlot;
  if (sefta::collection::iFindObjectIdx(collection, id, lower.get(), &slot, flags) != SEFTA_OK) {
    SEFTA_FAIL("iRemoveProp iFindObjectIdx failed");
    return SEFTA_CANNOT;
  }
  sefta::collection::ElemObj* element = sefta::collection::ElementAt(collection, slot);
  if (!HoldsObjects(element)) {
    SEFTA_FAIL("iRemoveProp Failed removing from vect failed");
    return SEFTA_CANNOT;
  }

  SeftaStatus result = SEFTA_OK;
  bool removed = false;
  try {
    sefta::collection::Property first;
    first.Attach(element->objects[0], false);
    const char* firstName = nullptr;
    int64_t firstId = 0;
    first.GetItemPtr(sefta::collection::kItemName, firstName);
    first.GetItem(sefta::collection::kItemId, firstId);
    // With a name bit a missing name (the key's or the object's) matches
    // nothing.
    bool match = firstId == id && ((flags & sefta::collection::kNameBits) == 0 ||
                                   sefta::collection::EqualNoCase(firstName, name));
    if (!match) {
      SEFTA_FAIL("iRemoveProp Failed removing from vect failed");
      return SEFTA_CANNOT;
    }
    TakeOut(collection, slot);
    removed = true;
    if (collection->optimizer == 1) {
      bool forgotten = false;
      if (flags & sefta::collection::kSearchById) {
        forgotten = sefta::collection::iForgetIdKey(collection, id, slot);
      } else if (flags & sefta::collection::kNameBits) {
        forgotten = sefta::collection::iForgetNameKey(collection, lower.get(), slot);
      }
      if (!forgotten) result = SEFTA_NOT_FOUND;
      // The element may also be entered under the other key: a property
      // lookup finds a resource group by its name, or by its cached id.
      // Every key that leads to the freed slot goes, or a later add of that
      // name or id would join whatever element takes the slot next.
      sefta::collection::iForgetNameKey(collection, firstName, slot);
      sefta::collection::iForgetIdKey(collection, firstId, slot);
    }
    first.Delete();
    element->objects[0] = nullptr;
  } catch (sefta::repo::COBRError& error) {
    SEFTA_FAIL("iRemoveProp Failed removing from vect failed: %s",
               error.PrintError());
    if (removed) ReleaseRemoved(element);
    return SEFTA_REPOSITORY_FAILURE;
  }
  ReleaseRemoved(element);
  return result;
}

SeftaStatus iRemoveResource(ImpCollection* collection, sefta::collection::Resource* key,
                            uint32_t flags) {
  const char* name = nullptr;
  const char* workstation = nullptr;
  int64_t id = 0;
  key->GetItemPtr(sefta::collection::kItemName, name);
  key->GetItemPtr(sefta::collection::kItemWorkstation, workstation);
  key->GetItem(sefta::collection::kItemId, id);

  uint32_t slot = sefta::collection::kNoSlot;
  SeftaStatus found = sefta::collection::iFindObjectIdx(collection, id, name, &slot, flags);
  if (found == SEFTA_CANNOT) return SEFTA_CANNOT;
  if (found != SEFTA_OK) {
    SEFTA_FAIL("iRemoveResource Failed err: %d", static_cast<int>(found));
    return found;
  }
  sefta::collection::ElemObj* element = sefta::collection::ElementAt(collection, slot);
  bool byName = (flags & sefta::collection::kNameBits) != 0;
  bool removed = false;
  try {
    uint16_t count = HoldsObjects(element) ? element->count : 0;
    // The element was entered in the caches under its first resource's name
    // and id; that resource is read first and deleted at the earliest at
    // its own match, after the keys are gone.
    const char* firstName = nullptr;
    int64_t firstId = 0;
    for (uint16_t i = 0; i < count; ++i) {
      sefta::collection::Resource member;
      member.Attach(element->objects[i], false);
      const char* memberName = nullptr;
      const char* memberWorkstation = nullptr;
      int64_t memberId = 0;
      member.GetItemPtr(sefta::collection::kItemName, memberName);
      member.GetItemPtr(sefta::collection::kItemWorkstation, memberWorkstation);
      member.GetItem(sefta::collection::kItemId, memberId);
      if (i == 0) {
        firstName = memberName;
        firstId = memberId;
      }
      bool match = sefta::collection::EqualNoCase(memberWorkstation, workstation) &&
                   (byName ? sefta::collection::EqualNoCase(memberName, name)
                           : memberId == id);
      if (!match) continue;
      if (!removed) {
        TakeOut(collection, slot);
        removed = true;
        if (collection->optimizer == 1) {
          sefta::collection::iForgetNameKey(collection, firstName, slot);
          sefta::collection::iForgetIdKey(collection, firstId, slot);
        }
      }
      member.Delete();
      element->objects[i] = nullptr;
    }
  } catch (sefta::repo::COBRError&) {
    SEFTA_FAIL("iRemoveResource Failed err: %d", 0);
    if (removed) ReleaseRemoved(element);
    return SEFTA_REPOSITORY_FAILURE;
  }
  if (!removed) {
    SEFTA_FAIL("iRemoveResource Failed err: %d", 8);
    return SEFTA_NOT_FOUND;
  }
  ReleaseRemoved(element);
  return SEFTA_OK;
}
