#include "edit/remove.h"

#include <memory>

#include "collection/lookup.h"
#include "base/ascii_fold.h"
#include "collection/names.h"
#include "frame/log.h"
#include "os/memory.h"
#include "repository/object_items.h"

namespace sefta::edit {
namespace {

using sefta::repo::ItemSlot;
using sefta::repo::ItemType;

// The items a removal reads of the element's objects.
enum : size_t { kName, kId, kWorkstation };
const sefta::repo::ItemSlots<2> kPropertyItems{
    repo::ItemSlot{&collection::kKeyName, repo::ItemType::kText, "GetItemPtr"},
    repo::ItemSlot{&collection::kKeyId, repo::ItemType::kInt64, "GetItem"}};
const sefta::repo::ItemSlots<3> kResourceItems{
    repo::ItemSlot{&collection::kKeyName, repo::ItemType::kText, "GetItemPtr"},
    repo::ItemSlot{&collection::kKeyId, repo::ItemType::kInt64, "GetItem"},
    repo::ItemSlot{&collection::kKeyWorkstation, repo::ItemType::kText, "GetItemPtr"}};

// Deletes a matching object in the repository through its wrapper.
void DeleteMatching(void* handle) {
  repo::COBRObject doomed;
  doomed.Attach(handle, false);
  doomed.Delete();
}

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
void ReleaseRemoved(ImpCollection* collection, collection::ElemObj* element) {
  uint16_t kept = 0;
  for (uint16_t i = 0; i < element->count; ++i) {
    if (element->objects[i] != nullptr) element->objects[kept++] = element->objects[i];
  }
  element->count = kept;
  collection::iDeleteElementIn(collection, element);
}

}  // namespace

SeftaStatus iRemoveProp(ImpCollection* collection, int64_t id,
                        const char* name, uint32_t flags) {
  // Property names are entered in the name cache lower-cased; the lookups
  // and the cache ignore letter case, so a short name is its own key.
  collection::NameKey lower;
  if (!lower.MakeForLookup(name, true)) {
    SEFTA_FAIL("iRemoveProp MEMORY ALLOCATION FAIL");
    return SEFTA_CANNOT;
  }
  uint32_t slot = collection::kNoSlot;
  // Where the name cache keeps the key, so that forgetting it below needs
  // no second probe.
  uint32_t where = collection::StringTreeCache::kNowhere;
  if (collection::iFindObjectIdx(collection, id, lower.get(), lower.size(), &slot, flags,
                                 &where) != SEFTA_OK) {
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
    sefta::repo::ObjectItems<2> first(kPropertyItems);
    first.Take(element->objects[0]);
    size_t firstLength = 0;
    const char* firstName = first.Text(kName, &firstLength);
    int64_t firstId = first.Int64(kId);
    // With a name bit a missing name (the key's or the object's) matches
    // nothing.
    const bool byName = (flags & collection::kNameBits) != 0;
    bool match = firstId == id &&
                 (!byName || (firstName != nullptr && name != nullptr &&
                              firstLength == lower.size() &&
                              base::EqualNoCaseSized(firstName, name,
                                                      firstLength)));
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
      } else if (byName) {
        forgotten =
            collection::iForgetNameKey(collection, lower.get(), lower.size(), slot, where);
      }
      if (!forgotten) result = SEFTA_NOT_FOUND;
      // The element may also be entered under the other key: a property
      // lookup finds a resource group by its name, or by its cached id.
      // Every key that leads to the freed slot goes, or a later add of that
      // name or id would join whatever element takes the slot next. A name
      // that matched is the key just looked at.
      if (!byName) collection::iForgetNameKey(collection, firstName, slot);
      collection::iForgetIdKey(collection, firstId, slot);
    }
    DeleteMatching(element->objects[0]);
    element->objects[0] = nullptr;
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iRemoveProp Failed removing from vect failed: %s",
               error.PrintError());
    if (removed) ReleaseRemoved(collection, element);
    return SEFTA_REPOSITORY_FAILURE;
  }
  ReleaseRemoved(collection, element);
  return result;
}

SeftaStatus iRemoveResource(ImpCollection* collection, int64_t id,
                            const char* name, const char* workstation,
                            uint32_t flags) {
  // The name and workstation are compared with every member, also after an
  // earlier member was deleted: copies, since the caller's texts may be
  // those of a member (a name a find handed out).
  collection::NameKey nameCopy;
  collection::NameKey workstationCopy;
  if (!nameCopy.Make(name, false) || !workstationCopy.Make(workstation, false)) {
    throw repo::COBRError(OBR_ERR_MEMORY, "COBRObject::SetItem: out of memory");
  }
  name = nameCopy.get();
  workstation = workstationCopy.get();
  uint32_t slot = collection::kNoSlot;
  SeftaStatus found = collection::iFindObjectIdx(collection, id, name, &slot, flags);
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
    sefta::repo::ObjectItems<3> member(kResourceItems);
    for (uint16_t i = 0; i < count; ++i) {
      member.Take(element->objects[i]);
      const char* memberName = member.Text(kName);
      int64_t memberId = member.Int64(kId);
      const char* memberWorkstation = member.Text(kWorkstation);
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
      DeleteMatching(element->objects[i]);
      element->objects[i] = nullptr;
    }
  } catch (repo::COBRError&) {
    SEFTA_FAIL("iRemoveResource Failed err: %d", 0);
    if (removed) ReleaseRemoved(collection, element);
    return SEFTA_REPOSITORY_FAILURE;
  }
  if (!removed) {
    SEFTA_FAIL("iRemoveResource Failed err: %d", 8);
    return SEFTA_NOT_FOUND;
  }
  ReleaseRemoved(collection, element);
  return SEFTA_OK;
}

}  // namespace sefta::edit
