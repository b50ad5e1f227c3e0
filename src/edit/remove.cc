#include "edit/remove.h"

#include <memory>

#include "collection/lookup.h"
#include "collection/names.h"
#include "frame/log.h"
#include "os/memory.h"

namespace sefta::edit {
namespace {

struct MemFreeDeleter {
  void operator()(char* text) const { os::MemFree(text); }
};

bool HoldsObjects(const collection::ElemObj* element) {
  return element != nullptr && element->kind == collection::kElemObjects &&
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
void ReleaseRemoved(collection::ElemObj* element) {
  uint16_t kept = 0;
  for (uint16_t i = 0; i < element->count; ++i) {
    if (element->objects[i] != nullptr) element->objects[kept++] = element->objects[i];
  }
  element->count = kept;
  collection::iDeleteElemObj(element);
}

}  // namespace

SeftaStatus iRemoveProp(ImpCollection* collection, collection::Property* key,
                        uint32_t flags) {
  const char* name = nullptr;
  int64_t id = 0;
  try {
    key->GetItemPtr(collection::kItemName, name);
    key->GetItem(collection::kItemId, id);
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iRemoveProp Failed accessing to Property object : %s",
               error.PrintError());
    return SEFTA_REPOSITORY_FAILURE;
  }

  // Property names are entered in the name cache lower-cased.
  std::unique_ptr<char, MemFreeDeleter> lower(collection::CopyName(name, true));
  if (name != nullptr && lower == nullptr) {
    SEFTA_FAIL("iRemoveProp MEMORY ALLOCATION FAIL");
    return SEFTA_CANNOT;
  }
  uint32_t slot = collection::kNoSlot;
  if (collection::iFindObjectIdx(collection, id, lower.get(), &slot, flags) !=
      SEFTA_OK) {
    SEFTA_FAIL("iRemoveProp iFindObjectIdx failed");
    return SEFTA_CANNOT;
  }
  collection::ElemObj* element = collection::ElementAt(collection, slot);
  if (!HoldsObjects(element)) {
    SEFTA_FAIL("iRemoveProp Failed removing from vect failed");
    return SEFTA_CANNOT;
  }

  SeftaStatus result = SEFTA_OK;
  bool removed = false;
  try {
    collection::Property first;
    first.Attach(element->objects[0], false);
    const char* firstName = nullptr;
    int64_t firstId = 0;
    first.GetItemPtr(collection::kItemName, firstName);
    first.GetItem(collection::kItemId, firstId);
    // With a name bit a missing name (the key's or the object's) matches
    // nothing.
    bool match = firstId == id && ((flags & collection::kNameBits) == 0 ||
                                   collection::EqualNoCase(firstName, name));
    if (!match) {
      SEFTA_FAIL("iRemoveProp Failed removing from vect failed");
      return SEFTA_CANNOT;
    }
    TakeOut(collection, slot);
    removed = true;
    if (collection->optimizer == 1) {
      bool forgotten = false;
      if (flags & collection::kSearchById) {
        forgotten = collection::iForgetIdKey(collection, id, slot);
      } else if (flags & collection::kNameBits) {
        forgotten = collection::iForgetNameKey(collection, lower.get(), slot);
      }
      if (!forgotten) result = SEFTA_NOT_FOUND;
      // The element may also be entered under the other key: a property
      // lookup finds a resource group by its name, or by its cached id.
      // Every key that leads to the freed slot goes, or a later add of that
      // name or id would join whatever element takes the slot next.
      collection::iForgetNameKey(collection, firstName, slot);
      collection::iForgetIdKey(collection, firstId, slot);
    }
    first.Delete();
    element->objects[0] = nullptr;
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iRemoveProp Failed removing from vect failed: %s",
               error.PrintError());
    if (removed) ReleaseRemoved(element);
    return SEFTA_REPOSITORY_FAILURE;
  }
  ReleaseRemoved(element);
  return result;
}

SeftaStatus iRemoveResource(ImpCollection* collection,
                            collection::Resource* key, uint32_t flags) {
  const char* name = nullptr;
  const char* workstation = nullptr;
  int64_t id = 0;
  key->GetItemPtr(collection::kItemName, name);
  key->GetItemPtr(collection::kItemWorkstation, workstation);
  key->GetItem(collection::kItemId, id);

  uint32_t slot = collection::kNoSlot;
  SeftaStatus found =
      collection::iFindObjectIdx(collection, id, name, &slot, flags);
  if (found == SEFTA_CANNOT) return SEFTA_CANNOT;
  if (found != SEFTA_OK) {
    SEFTA_FAIL("iRemoveResource Failed err: %d", static_cast<int>(found));
    return found;
  }
  collection::ElemObj* element = collection::ElementAt(collection, slot);
  bool byName = (flags & collection::kNameBits) != 0;
  bool removed = false;
  try {
    uint16_t count = HoldsObjects(element) ? element->count : 0;
    // The element was entered in the caches under its first resource's name
    // and id; that resource is read first and deleted at the earliest at
    // its own match, after the keys are gone.
    const char* firstName = nullptr;
    int64_t firstId = 0;
    for (uint16_t i = 0; i < count; ++i) {
      collection::Resource member;
      member.Attach(element->objects[i], false);
      const char* memberName = nullptr;
      const char* memberWorkstation = nullptr;
      int64_t memberId = 0;
      member.GetItemPtr(collection::kItemName, memberName);
      member.GetItemPtr(collection::kItemWorkstation, memberWorkstation);
      member.GetItem(collection::kItemId, memberId);
      if (i == 0) {
        firstName = memberName;
        firstId = memberId;
      }
      bool match =
          collection::EqualNoCase(memberWorkstation, workstation) &&
          (byName ? collection::EqualNoCase(memberName, name) : memberId == id);
      if (!match) continue;
      if (!removed) {
        TakeOut(collection, slot);
        removed = true;
        if (collection->optimizer == 1) {
          collection::iForgetNameKey(collection, firstName, slot);
          collection::iForgetIdKey(collection, firstId, slot);
        }
      }
      member.Delete();
      element->objects[i] = nullptr;
    }
  } catch (repo::COBRError&) {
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

}  // namespace sefta::edit
