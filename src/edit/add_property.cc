#include "edit/add_property.h"

#include <memory>

#include "collection/lookup.h"
#include "collection/names.h"
#include "edit/append_object.h"
#include "frame/log.h"
#include "os/memory.h"

namespace sefta::edit {
namespace {

constexpr uint32_t kModeMask = 0xF;

// Joins the property to the element of the existing one (modes 1 and 4).
// The handle leaves the wrapper only once the element holds it, so a failed
// growth leaves the new property with its wrapper.
SeftaStatus JoinElement(ImpCollection* collection, collection::ElemObj* element,
                        collection::Property* property) {
  if (element == nullptr || element->kind != collection::kElemObjects) {
    // A cache entry that no longer leads to an objects element: store the
    // property on its own instead of writing into something else.
    return iAppendPropertyObj(collection, property);
  }
  if (!collection::iAppendSefTAElemObj(element,
                                       static_cast<void*>(*property))) {
    return SEFTA_STREAM_FAILURE;
  }
  try {
    property->Detach();
  } catch (repo::COBRError&) {
    // The wrapper kept the object: the element gives its place up again.
    element->count = static_cast<uint16_t>(element->count - 1);
    throw;
  }
  return SEFTA_OK;
}

// Leaves an element whose objects are gone as an empty objects element,
// without touching the handle its array may hold.
void EmptyElement(collection::ElemObj* element) {
  collection::iReleaseElemArray(element);
  element->capacity = 0;
  element->count = 0;
}

// Takes the id key of the element's first object out of the id cache when
// it leads to `slot`. The name lookup of a property add can find a resource
// group, whose id is cached: once the property has replaced the group, that
// id would lead to the property, and after the property's removal to
// whatever element takes the slot next. A property's own id is never
// cached, so for a property element this finds nothing to take out.
void ForgetReplacedId(ImpCollection* collection,
                      const collection::ElemObj* element, uint32_t slot) {
  if (collection->optimizer != 1 || element->kind != collection::kElemObjects ||
      element->objects == nullptr || element->count == 0) {
    return;
  }
  repo::COBRObject first;
  first.Attach(element->objects[0], false);
  int64_t id = 0;
  first.GetItem(collection::kItemId, id);
  collection::iForgetIdKey(collection, id, slot);
}

// Replaces what the element in `slot` holds by the property alone (mode 3).
// The old objects are unloaded first; the new handle takes the first of the
// element's own places. Should the wrapper then not let the handle go, the
// element stays in its slot as an empty objects element (lookups pass it
// over, finds report it empty) and the property stays with its wrapper: the
// old objects cannot be brought back.
SeftaStatus OverrideElement(ImpCollection* collection, uint32_t slot,
                            collection::Property* property) {
  try {
    collection::ElemObj* element = collection::ElementAt(collection, slot);
    if (element != nullptr) {
      ForgetReplacedId(collection, element, slot);
      collection::iFreeSefTAElemObj(element);
      collection::iInitElemObj(element, static_cast<void*>(*property));
      try {
        property->Detach();
      } catch (repo::COBRError&) {
        EmptyElement(element);
        throw;
      }
      return SEFTA_OK;
    }
    // The slot is empty: a new element there, stored only once it is whole.
    element = collection::iNewElementIn(collection);
    if (element != nullptr) {
      collection::iInitElemObj(element, static_cast<void*>(*property));
    }
    if (element == nullptr || !collection->elements.SetAt(element, slot)) {
      collection::iReleaseElementIn(collection, element);
      SEFTA_FAIL("iAddProperties Override Failed err: %s", "out of memory");
      return SEFTA_REPOSITORY_FAILURE;
    }
    try {
      property->Detach();
    } catch (repo::COBRError&) {
      collection->elements.RemoveAt(slot);
      EmptyElement(element);
      collection::iReleaseElementIn(collection, element);
      throw;
    }
    return SEFTA_OK;
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iAddProperties Override Failed err: %s", error.PrintError());
    return SEFTA_REPOSITORY_FAILURE;
  }
}

}  // namespace

namespace {

// The add once Name and Id are known; `kind` says what the store knows of
// the object's class.
SeftaStatus AddProperty(ImpCollection* collection,
                        collection::Property* property, const char* name,
                        int64_t id, uint32_t flags, ObjectKind kind) {
  flags = (flags & ~collection::kSearchById) | collection::kSearchByName;

  // The name cache holds property names lower-cased; a scan ignores case
  // anyway, and so does the cache: a short name is its own search key. A
  // null name gives no key and is found under no name.
  collection::NameKey key;
  if (!key.MakeForLookup(name, collection::CachesInUse(collection))) {
    SEFTA_FAIL("iAddProperties MEMORY ALLOCATION FAIL");
    return SEFTA_STREAM_FAILURE;
  }

  uint32_t slot = collection::kNoSlot;
  SeftaStatus status = collection::iFindObjectIdx(collection, id, key.get(),
                                                  key.size(), &slot, flags);
  // The object is as it was when Name and Id were known: the store needs
  // not read them again.
  if (status != SEFTA_OK) {
    return iAppendWrappedObj(collection, *property, name, id, kind);
  }

  switch (flags & kModeMask) {
    case SEFTA_ADD_EXCLUSIVE:
      SEFTA_FAIL("iAddProperties Failed Add Resource (exclusive) Already Exist");
      return SEFTA_EXISTS;
    case SEFTA_ADD_KEEP:
      SEFTA_FAIL("iAddProperties: Add Profile Resource (exclusive) Already Exist");
      return SEFTA_OK;
    case SEFTA_ADD_JOIN:
    case SEFTA_ADD_APPEND:
      return JoinElement(collection, collection::ElementAt(collection, slot),
                         property);
    case SEFTA_ADD_OVERRIDE:
      return OverrideElement(collection, slot, property);
    default:
      return iAppendWrappedObj(collection, *property, name, id, kind);
  }
}

}  // namespace

SeftaStatus iAddProperties(ImpCollection* collection,
                           collection::Property* property, uint32_t flags) {
  // The Name and Id reads have no handler here: their COBRError belongs to
  // the exported function.
  const char* name = nullptr;
  property->GetItemPtr(collection::kItemName, name);
  int64_t id = 0;
  property->GetItem(collection::kItemId, id);
  return AddProperty(collection, property, name, id, flags, ObjectKind::kAsk);
}

SeftaStatus iAddNewProperty(ImpCollection* collection,
                            collection::Property* property, const char* name,
                            int64_t id, uint32_t flags) {
  return AddProperty(collection, property, name, id, flags,
                     ObjectKind::kProperty);
}

}  // namespace sefta::edit
