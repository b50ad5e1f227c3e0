#include "serial/append.h"

#include <cstddef>

#include "collection/objects.h"
#include "edit/add_property.h"
#include "edit/add_resource.h"
#include "frame/log.h"
#include "os/memory.h"
#include "repository/obr.h"
#include "serial/reader.h"

namespace sefta::serial {
namespace {

// Runs the add of the object's kind on a borrowed typed wrapper. *stored
// tells whether the destination took the object: the add detaches its
// wrapper exactly then.
template <class Typed, class Add>
SeftaStatus AddAs(ImpHandle destination, void* handle, uint32_t flags,
                  Add add, bool* stored) {
  Typed typed;
  bool attached = false;
  SeftaStatus status = SEFTA_REPOSITORY_FAILURE;
  try {
    attached = typed.Attach(handle, false) != 0;
    status = add(destination, &typed, flags);
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iAddGenericObject OBR Error %s", error.PrintError());
    status = SEFTA_REPOSITORY_FAILURE;
  }
  // A borrowed wrapper leaves the object alone when it ends.
  *stored = attached && static_cast<void*>(typed) == nullptr;
  return status;
}

// iAddGenericObject on a bare handle; *stored as for AddAs.
SeftaStatus AddObjectHandle(ImpHandle destination, void* handle,
                            uint32_t flags, bool* stored) {
  *stored = false;
  bool isResource = false;
  try {
    repo::COBRObject probe;
    probe.Attach(handle, false);
    isResource = probe.IsA(collection::kResourceClass) != 0;
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iAddGenericObject OBR Error %s", error.PrintError());
    return SEFTA_REPOSITORY_FAILURE;
  }
  if (isResource) {
    return AddAs<collection::Resource>(destination, handle, flags,
                                       &edit::iAddResource, stored);
  }
  // Whatever is not a resource is added as a property.
  return AddAs<collection::Property>(destination, handle, flags,
                                     &edit::iAddProperties, stored);
}

// Expands one appended buffer of nesting level `level` into the
// destination; `current` is the expansion's status so far. From level 2 on
// the element belongs to a temporary collection of this expansion, and its
// bytes are released as soon as they have been read: otherwise every level
// of a nested buffer would hold its own copy of everything inside it until
// the whole expansion ends (memory of depth times the input).
SeftaStatus ExpandBuffer(collection::ElemObj* element, ImpHandle destination,
                         uint32_t flags, uint32_t level, SeftaStatus current,
                         AppendObserver* observer) {
  if (level > kMaxAppendDepth) {
    SEFTA_FAIL("iSeftaAppendImp appended buffers nested deeper than %d levels",
               static_cast<int>(kMaxAppendDepth));
    return SEFTA_REPOSITORY_FAILURE;
  }
  ImpHandle temporary = collection::iSeftaNewImp();
  if (temporary == nullptr) return SEFTA_REPOSITORY_FAILURE;
  SEFTA_INFO("iSeftaAppendImp  SeftaImpCreateImpHandle success. valid handle.");
  SeftaStatus status = current;
  char* bytes = static_cast<char*>(element->data);
  uint32_t size = element->size;
  if (bytes == nullptr ||
      iSeftaDeSerialize(temporary, &bytes, &size) != SEFTA_OK) {
    SEFTA_FAIL("iSeftaAppendImp iSeftaDeSerialize failed ");
    status = SEFTA_REPOSITORY_FAILURE;
  } else {
    if (level > 1) collection::iFreeSefTAElemObj(element);
    SEFTA_FAIL("iSeftaAppendImp recalling iSeftaAppendImp because nRes <%d>",
               static_cast<int>(status));
    status = iSeftaAppendImp(temporary, destination, flags, level, observer);
  }
  collection::iSeftaDeleteImp(temporary);
  return status;
}

// Moves the objects of one objects element; the element ends empty. The
// status is that of the last object.
SeftaStatus MoveObjects(collection::ElemObj* element, ImpHandle destination,
                        uint32_t flags, AppendObserver* observer) {
  SeftaStatus status = SEFTA_OK;
  for (uint16_t i = 0; i < element->count; ++i) {
    void* handle = element->objects[i];
    bool stored = false;
    status = AddObjectHandle(destination, handle, flags, &stored);
    if (status != SEFTA_OK) {
      SEFTA_FAIL("iSeftaAppendImp iAddGenericObject failed  <%d>",
                 static_cast<int>(status));
    }
    if (observer != nullptr) observer->Offered(handle, stored);
    // Refused, merged away, or kept out on a status-0 path (property mode 7,
    // level override, merge without callback): nobody else holds it.
    if (!stored) collection::iReleaseObject(handle, "iSeftaAppendImp");
    element->objects[i] = nullptr;
  }
  collection::iReleaseElemArray(element);
  element->capacity = 0;
  element->count = 0;
  return status;
}

// A u32 of the format: four bytes, least significant first.
uint32_t ReadU32(const unsigned char* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 |
         uint32_t{at[3]} << 24;
}

// The deepest level of appended buffers inside the collection of `size`
// bytes at `bytes`, counted up to the first one deeper than `levels`.
uint32_t BufferLevels(const unsigned char* bytes, size_t size,
                      uint32_t levels) {
  uint32_t deepest = 0;
  size_t at = 1;  // past the flag
  while (at < size) {
    const unsigned char kind = bytes[at++];
    if (kind == collection::kElemObjects) {
      // Each object's length and bytes, up to the length 0 that ends them.
      for (;;) {
        if (size - at < 4) return deepest;
        const uint32_t length = ReadU32(bytes + at);
        at += 4;
        if (length == 0) break;
        if (size - at < length) return deepest;
        at += length;
      }
    } else if (kind == collection::kElemBuffer) {
      if (size - at < 4) return deepest;
      const uint32_t inner = ReadU32(bytes + at);
      at += 4;
      if (inner == 0 || size - at < inner) return deepest;
      if (levels == 0) return 1;  // one level is already too deep
      const uint32_t found = 1 + BufferLevels(bytes + at, inner, levels - 1);
      if (found > deepest) deepest = found;
      if (deepest > levels) return deepest;
      at += inner;
    } else {
      return deepest;
    }
  }
  return deepest;
}

}  // namespace

bool NestsWithin(const void* bytes, uint32_t size, uint32_t levels) {
  return BufferLevels(static_cast<const unsigned char*>(bytes), size,
                      levels) <= levels;
}

SeftaStatus iAppendBuffer(ImpHandle handle, void* buffer, uint32_t size) {
  uint32_t slot = handle->elements.count();
  SEFTA_INFO("iAppendBuffer appending into position nIndex <%d>",
             static_cast<int>(slot));
  if (!handle->elements.FindFreeSlot(slot)) {
    SEFTA_FAIL("iAppendBuffer Add Failed Array Full");
    return SEFTA_CANNOT;
  }
  collection::ElemObj* element = collection::iNewElemObj();
  if (element == nullptr) {
    // The system's own text for a want of memory here, a progress-level note.
    SEFTA_INFO("iAppendBuffer failed memover");
    return SEFTA_CANNOT;
  }
  element->kind = collection::kElemBuffer;
  element->data = buffer;
  element->size = size;
  if (!handle->elements.SetAt(element, slot)) {
    // The record goes, the buffer stays the caller's.
    os::MemFree(element);
    SEFTA_FAIL("iAppendBuffer Add Failed Array Full");
    return SEFTA_CANNOT;
  }
  SEFTA_INFO("iAppendBuffer set_at <%d>", static_cast<int>(slot));
  return SEFTA_OK;
}

SeftaStatus iSeftaAppendImp(ImpHandle source, ImpHandle destination,
                            uint32_t flags, uint32_t depth,
                            AppendObserver* observer) {
  SeftaStatus status = SEFTA_CANNOT;
  uint32_t slot = collection::PtrVector::kBeforeFirst;
  while (void* entry = source->elements.Next(slot)) {
    auto* element = static_cast<collection::ElemObj*>(entry);
    if (element->kind == collection::kElemBuffer) {
      status = ExpandBuffer(element, destination, flags, depth + 1, status,
                            observer);
    } else if (element->kind == collection::kElemObjects) {
      // An element emptied by an earlier expansion has nothing to move and
      // leaves the status as it was.
      if (element->count == 0 || element->objects == nullptr) continue;
      status = MoveObjects(element, destination, flags, observer);
    } else {
      SEFTA_FAIL("iSeftaAppendImp  Invalid Elem");
    }
    if (status != SEFTA_OK && status != SEFTA_MERGED) {
      SEFTA_FAIL("iSeftaAppendImp  Failed nRes <%d>", static_cast<int>(status));
      return status;
    }
    status = SEFTA_OK;
  }
  return status;
}

SeftaStatus iSeftaMergeImp(ImpHandle /*handle*/, uint32_t /*flags*/) {
  return SEFTA_OK;
}

SeftaStatus iAddGenericObject(ImpHandle destination, repo::COBRObject* object,
                              uint32_t flags) {
  if (destination == nullptr || object == nullptr) {
    SEFTA_FAIL("iAddGenericObject Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  bool stored = false;
  SeftaStatus status =
      AddObjectHandle(destination, static_cast<void*>(*object), flags, &stored);
  if (stored) {
    try {
      object->Detach();
    } catch (repo::COBRError& error) {
      SEFTA_FAIL("iAddGenericObject OBR Error %s", error.PrintError());
    }
  }
  return status;
}

}  // namespace sefta::serial
