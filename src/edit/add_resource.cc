#include "edit/add_resource.h"

#include <cstring>
#include <memory>

#include "collection/lookup.h"
#include "collection/names.h"
#include "edit/append_object.h"
#include "frame/log.h"
#include "os/memory.h"

namespace sefta::edit {
namespace {

constexpr uint32_t kModeMerge = 1;
constexpr uint32_t kModeExclusive = 2;
constexpr uint32_t kModeOverride = 3;
constexpr uint32_t kModeAppend = 4;
constexpr uint32_t kModeSeparate = 5;
constexpr uint32_t kModeMergeAlt = 7;

struct MemFreeDeleter {
  void operator()(void* block) const { os::MemFree(block); }
};

// The group in `slot`, or null when the slot holds no objects element (a
// cache entry can only point at one, but a stale entry must not be trusted).
collection::ElemObj* GroupAt(ImpCollection* collection, uint32_t slot) {
  collection::ElemObj* element = collection::ElementAt(collection, slot);
  if (element == nullptr || element->kind != collection::kElemObjects)
    return nullptr;
  return element;
}

// Adds the new resource's handle at the end of the group. The handle leaves
// the wrapper only once the group holds it, so that on every failure exactly
// one of the two owns the object.
SeftaStatus JoinGroup(collection::ElemObj* group,
                      collection::Resource* resource) {
  if (!collection::iAppendSefTAElemObj(group, static_cast<void*>(*resource))) {
    return SEFTA_STREAM_FAILURE;
  }
  try {
    resource->Detach();
  } catch (...) {
    group->count = static_cast<uint16_t>(group->count - 1);
    throw;
  }
  return SEFTA_OK;
}

// Mode 3: the member of the same workstation takes the new level; without
// one the new resource joins the group. An empty workstation matches
// nothing, so resources without a workstation never override each other.
SeftaStatus Override(collection::ElemObj* group,
                     collection::Resource* resource) {
  try {
    const char* newWorkstation = nullptr;
    resource->GetItemPtr(collection::kItemWorkstation, newWorkstation);
    uint16_t count = group->count;
    for (uint16_t i = 0; i < count && group->objects != nullptr; ++i) {
      collection::Resource member;
      member.Attach(group->objects[i], false);
      const char* workstation = nullptr;
      member.GetItemPtr(collection::kItemWorkstation, workstation);
      if (workstation == nullptr || workstation[0] == '\0' ||
          !collection::EqualNoCase(newWorkstation, workstation)) {
        continue;
      }
      int32_t level = 0;
      resource->GetItem(collection::kItemLevel, level);
      member.SetItem(collection::kItemLevel, level);
      return SEFTA_OK;
    }
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iAddResource Override Failed err: %s", error.PrintError());
    return SEFTA_REPOSITORY_FAILURE;
  }
  return JoinGroup(group, resource);
}

// True when `handle` is still a member of the objects element in `slot`.
// The merge callback may change the collection, so every member taken from
// the snapshot is checked before it is read or written; `hint` is where it
// stood, which is where it still stands unless the group changed.
bool StillInGroup(ImpCollection* collection, uint32_t slot, void* handle,
                  uint16_t hint) {
  collection::ElemObj* group = GroupAt(collection, slot);
  if (group == nullptr || group->objects == nullptr) return false;
  if (hint < group->count && group->objects[hint] == handle) return true;
  for (uint16_t i = 0; i < group->count; ++i) {
    if (group->objects[i] == handle) return true;
  }
  return false;
}

// Writes the callback's entry 2 into the existing resource. The workstation
// text is copied first: the callback may point into the object's own item,
// which the write replaces.
void ApplyMerge(collection::Resource& existing, const char* const* workstations,
                const int32_t* levels) {
  try {
    if (workstations[2] != workstations[0]) {
      char* text = os::MemStrdup(workstations[2]);
      if (workstations[2] != nullptr && text == nullptr) {
        SEFTA_FAIL("iAddRes Update Object MEMORY ALLOCATION FAIL");
        return;
      }
      std::unique_ptr<char, MemFreeDeleter> owned(text);
      existing.SetItem(collection::kItemWorkstation,
                       static_cast<const char*>(text));
    }
    if (levels[2] != levels[0])
      existing.SetItem(collection::kItemLevel, levels[2]);
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iAddRes Update Object OBR Error %s", error.PrintError());
  }
}

enum class Offer { kNext, kEnd };

// Offers one existing member to the callback; *result receives the merge's
// status so far.
Offer OfferMember(ImpCollection* collection, uint32_t slot,
                  MergeCallback callback, collection::Resource* resource,
                  void* member, uint16_t index, SeftaStatus* result) {
  collection::Resource existing;
  existing.Attach(member, false);
  const char* workstations[3] = {nullptr, nullptr, nullptr};
  int32_t levels[3] = {0, 0, 0};
  try {
    existing.GetItemPtr(collection::kItemWorkstation, workstations[0]);
    existing.GetItem(collection::kItemLevel, levels[0]);
    resource->GetItemPtr(collection::kItemWorkstation, workstations[1]);
    resource->GetItem(collection::kItemLevel, levels[1]);
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iAddResource Merge OBR Error %s", error.PrintError());
    *result = SEFTA_REPOSITORY_FAILURE;
    return Offer::kEnd;
  }
  workstations[2] = workstations[0];
  levels[2] = levels[0];

  SEFTA_TRACE("iAddResource Calling user Callback %X",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
  SeftaStatus answer = SEFTA_OK;
  try {
    answer = callback(workstations, levels, 0);
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iAddRes Merge Function Failed OBR Error %s",
               error.PrintError());
    answer = SEFTA_REPOSITORY_FAILURE;
  }

  if (answer == SEFTA_OK) {
    *result = SEFTA_MERGED;
    // The callback may have removed the member (and released its object):
    // then there is nothing left to write to.
    if (!StillInGroup(collection, slot, member, index)) {
      SEFTA_FAIL("iAddResource Merge Partner Left The Collection");
      return Offer::kEnd;
    }
    ApplyMerge(existing, workstations, levels);
    return Offer::kEnd;
  }
  *result = answer;
  if (answer == SEFTA_MERGED) return Offer::kNext;
  SEFTA_INFO("iAddResource Merge Function Failed No Action (%d)",
             static_cast<int>(answer));
  return Offer::kEnd;
}

// Modes 1 and 7. The members are offered from a copy of the group's handle
// list taken before the first call, and each is offered only while it is
// still in the group: a callback that adds to or removes from the
// collection changes neither the walk nor memory that it has released.
SeftaStatus Merge(ImpCollection* collection, uint32_t slot,
                  collection::ElemObj* group, collection::Resource* resource) {
  MergeCallback callback = collection->mergeCallback;
  if (callback == nullptr) return SEFTA_OK;
  SEFTA_TRACE("iAddResource Merge Vector %d Elements",
              static_cast<int>(group->count));
  uint16_t count = group->count;
  if (count == 0 || group->objects == nullptr) return SEFTA_OK;

  std::unique_ptr<void*, MemFreeDeleter> snapshot(
      static_cast<void**>(os::MemAlloc(count * sizeof(void*))));
  if (snapshot == nullptr) {
    SEFTA_FAIL("iAddResource Merge MEMORY ALLOCATION FAIL");
    return SEFTA_CANNOT;
  }
  std::memcpy(snapshot.get(), group->objects, count * sizeof(void*));

  SeftaStatus result = SEFTA_OK;
  for (uint16_t i = 0; i < count; ++i) {
    void* member = snapshot.get()[i];
    if (!StillInGroup(collection, slot, member, i)) continue;
    if (OfferMember(collection, slot, callback, resource, member, i,
                    &result) == Offer::kEnd) {
      break;
    }
  }
  return result;
}

}  // namespace

namespace {

// The add; `known` when Name and Id are `name` and `id` already (the new
// resource of an export), otherwise they are read for the lookup.
SeftaStatus AddResource(ImpCollection* collection,
                        collection::Resource* resource, const char* name,
                        int64_t id, bool known, uint32_t flags) {
  uint32_t addMode = flags & 0xF;
  uint32_t slot = collection::kNoSlot;
  SeftaStatus lookup = SEFTA_CANNOT;
  // Read for the lookup; a store after it takes them as they are, since
  // nothing changes the new resource in between.
  bool read = known || addMode != kModeSeparate;
  if (read && !known) {
    resource->GetItemPtr(collection::kItemName, name);
    resource->GetItem(collection::kItemId, id);
  }
  if (addMode != kModeSeparate) {
    lookup = collection::iFindObjectIdx(collection, id, name, &slot, flags);
  }
  const ObjectKind kind = known ? ObjectKind::kResource : ObjectKind::kAsk;

  collection::ElemObj* group =
      lookup == SEFTA_OK ? GroupAt(collection, slot) : nullptr;
  if (group == nullptr) {
    // Without a usable lookup the caches cannot be kept complete: from now
    // on the collection scans.
    if (lookup != SEFTA_OK && lookup != SEFTA_NOT_FOUND) collection->mixed = 1;
    return read ? iAppendWrappedObj(collection, *resource, name, id, kind)
                : iAppendResourceObj(collection, resource);
  }

  switch (addMode) {
    case kModeExclusive:
      SEFTA_FAIL("iAddResource Failed Add Resource (exclusive) Already Exist");
      return SEFTA_EXISTS;
    case kModeOverride:
      return Override(group, resource);
    case kModeAppend:
      return JoinGroup(group, resource);
    case kModeMerge:
    case kModeMergeAlt:
      return Merge(collection, slot, group, resource);
    default:
      return iAppendWrappedObj(collection, *resource, name, id, kind);
  }
}

}  // namespace

SeftaStatus iAddResource(ImpCollection* collection,
                         collection::Resource* resource, uint32_t flags) {
  return AddResource(collection, resource, nullptr, 0, false, flags);
}

SeftaStatus iAddNewResource(ImpCollection* collection,
                            collection::Resource* resource, const char* name,
                            int64_t id, uint32_t flags) {
  return AddResource(collection, resource, name, id, true, flags);
}

}  // namespace sefta::edit
