#include "collection/lookup.h"

#include "collection/names.h"
#include "collection/objects.h"
#include "frame/log.h"
#include "os/memory.h"

namespace sefta::collection {

namespace {

SeftaStatus FromCache(ImpCollection* collection, int64_t id, const char* name,
                      uint32_t* slot, uint32_t mask) {
  // A cache that does not exist gives no answer at all (SEFTA_CANNOT): the
  // lookup then scans, instead of calling every object of the collection
  // missing.
  void* value = nullptr;
  int found = 1;
  if (mask & kSearchById) {
    if (collection->idCache == nullptr) return SEFTA_CANNOT;
    found = collection->idCache->Find(id, value);
  } else if (mask & kNameBits) {
    if (collection->nameCache == nullptr) return SEFTA_CANNOT;
    // A null name is in no cache: the name cache answers a miss.
    found = collection->nameCache->Find(name, value);
  } else {
    return SEFTA_CANNOT;
  }
  if (found != 0) return SEFTA_NOT_FOUND;
  *slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  return SEFTA_OK;
}

}  // namespace

IdAnswer iStaleIdEntry(const ImpCollection* collection, uint32_t slot,
                       ElemObj** element) {
  *element = ElementAt(collection, slot);
  return IdAnswer::kFound;
}

SeftaStatus iFindObjectIdxFull(ImpCollection* collection, int64_t id,
                               const char* name, uint32_t* slot,
                               uint32_t mask) {
  *slot = 0;
  if (collection->mixed == 1) SEFTA_FAIL("iFindObjectIdx error mixed data ");

  SeftaStatus status = SEFTA_CANNOT;
  if (CachesInUse(collection)) {
    status = FromCache(collection, id, name, slot, mask);
    if (status != SEFTA_CANNOT) return status;
  }

  *slot = kNoSlot;
  status = SEFTA_NOT_FOUND;
  // The scan compares without regard to letter case, so one copy of the
  // name, made at the first comparison, serves every element.
  char* copy = nullptr;
  struct FreeCopy {
    char*& copy;
    ~FreeCopy() { os::MemFree(copy); }
  } freeCopy{copy};
  uint32_t at = PtrVector::kBeforeFirst;
  while (void* entry = collection->elements.Next(at)) {
    auto* element = static_cast<ElemObj*>(entry);
    if (element->kind != kElemObjects || element->count == 0 ||
        element->objects == nullptr) {
      continue;
    }
    repo::COBRObject wrapper;
    try {
      wrapper.Attach(element->objects[0], false);
      if (mask & kSearchById) {
        int64_t objectId = 0;
        wrapper.GetItem(kItemId, objectId);
        if (objectId == id) {
          *slot = at;
          return SEFTA_OK;
        }
      } else if (mask & kNameBits) {
        // A missing name matches nothing; it is never dereferenced.
        if (name == nullptr) continue;
        const char* objectName = nullptr;
        wrapper.GetItemPtr(kItemName, objectName);
        bool lower = wrapper.IsA(kPropertyClass) == 1;
        if (copy == nullptr) {
          copy = CopyName(name, lower);
          if (copy == nullptr) {
            SEFTA_FAIL("iFindObjectIdx MEMORY ALLOCATION FAIL");
            return SEFTA_CANNOT;
          }
        }
        if (EqualNoCase(objectName, copy)) {
          *slot = at;
          return SEFTA_OK;
        }
      } else {
        SEFTA_FAIL("iFindObjectIdx No Search Mask");
        return SEFTA_CANNOT;
      }
    } catch (repo::COBRError& error) {
      SEFTA_FAIL("iFindObjectIdx OBR Error %s", error.PrintError());
      status = SEFTA_REPOSITORY_FAILURE;
    }
  }
  return status;
}

}  // namespace sefta::collection
