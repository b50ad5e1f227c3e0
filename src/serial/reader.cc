#include "serial/reader.h"

#include "collection/names.h"
#include "collection/objects.h"
#include "frame/library_state.h"
#include "frame/log.h"
#include "repository/cobr_object.h"
#include "os/memory.h"
#include "repository/obr.h"

namespace sefta::serial {
namespace {

// Names up to this length (with the terminator) get their cache key on the
// stack.
constexpr size_t kKeyRoom = 128;

void ReadBufferElement(services::InStream& stream,
                       collection::ElemObj* element) {
  uint32_t size = 0;
  stream >> size;
  if (!stream.good() || size == 0 || size > stream.remaining()) {
    // Our writer never produces an empty appended buffer, and SeftaAppend
    // refuses one: size 0 is malformed, like a size beyond the input.
    SEFTA_FAIL("Failed");
    stream.setbad(services::InStream::genericerr);
    return;
  }
  char* bytes = static_cast<char*>(os::MemAlloc(size));
  if (bytes == nullptr) {
    SEFTA_FAIL("iReadElemObj MEM ALLOC FAIL");
    stream.setbad(services::InStream::genericerr);
    return;
  }
  stream.read(bytes, size);
  if (!stream.good()) {
    SEFTA_FAIL("Failed");
    os::MemFree(bytes);
    return;
  }
  element->kind = collection::kElemBuffer;
  element->data = bytes;
  element->size = size;
}

// Rebuilds one object from `length` bytes and adds it to the element;
// false (stream bad) when it cannot be had or kept. `run` rebuilds the
// objects of one read in frame::seftaProject.
bool AddObject(services::InStream& stream, collection::ElemObj* element,
               const char* bytes, uint32_t length, OBR_DeSerializeRun& run) {
  if (element->kind == collection::kElemObjects &&
      element->count >= collection::kMaxElementHandles) {
    SEFTA_FAIL("iReadElemObj more than %d objects in one element",
               static_cast<int>(collection::kMaxElementHandles));
    stream.setbad(services::InStream::genericerr);
    return false;
  }
  void* handle = nullptr;
  uint32_t detail = 0;
  if (run.NewHandle(&handle) != OBR_OK || handle == nullptr) {
    SEFTA_FAIL("iReadElemObj MEM ALLOC FAIL");
    stream.setbad(services::InStream::genericerr);
    return false;
  }
  if (run.Rebuild(bytes, length, handle, &detail) != OBR_OK) {
    SEFTA_FAIL("Failed Deserialization %d", static_cast<int>(detail));
    OBR_FreeObjectHandle(&handle);
    stream.setbad(services::InStream::genericerr);
    return false;
  }
  bool kept = element->kind == collection::kElemObjects
                  ? collection::iAppendSefTAElemObj(element, handle)
                  : collection::iInitElemObj(element, handle);
  if (!kept) {
    collection::iReleaseObject(handle, "iReadElemObj");
    stream.setbad(services::InStream::genericerr);
    return false;
  }
  return true;
}

void ReadObjectsElement(services::InStream& stream,
                        collection::ElemObj* element,
                        OBR_DeSerializeRun& run) {
  uint32_t length = 0;
  stream >> length;
  char* scratch = nullptr;
  uint32_t scratchSize = 0;
  while (stream.good() && length != 0) {
    if (length > stream.remaining()) {
      SEFTA_FAIL("Deserialize Stream Error");
      stream.setbad(services::InStream::genericerr);
      break;
    }
    // A memory stream lends its bytes; any other is read into a scratch
    // buffer.
    const char* bytes = stream.View(length);
    if (bytes == nullptr) {
      if (length > scratchSize) {
        // One scratch buffer serves the element; it grows only for a longer
        // object.
        os::MemFree(scratch);
        scratchSize = 0;
        scratch = static_cast<char*>(os::MemCalloc(length, 1));
        if (scratch == nullptr) {
          SEFTA_FAIL("iReadElemObj MEM ALLOC FAIL");
          stream.setbad(services::InStream::genericerr);
          break;
        }
        scratchSize = length;
      }
      stream.read(scratch, length);
      if (!stream.good()) {
        SEFTA_FAIL("Deserialize Stream Error");
        break;
      }
      bytes = scratch;
    }
    if (!AddObject(stream, element, bytes, length, run)) break;
    stream >> length;
  }
  os::MemFree(scratch);
}

// Enters the element's first object in the caches; a refusal or a
// repository failure switches the caches off for the rest of the
// collection's life.
void EnterInCaches(ImpCollection* collection,
                   const collection::ElemObj* element, uint32_t slot) {
  repo::COBRObject wrapper;
  try {
    wrapper.Attach(element->objects[0], false);
    bool isProperty = wrapper.IsA(collection::kPropertyClass) == 1;
    if (collection->nameCache != nullptr) {
      const char* name = nullptr;
      wrapper.GetItemPtr(collection::kItemName, name);
      // The cache keeps a copy of its own: a short key is made on the
      // stack.
      char room[kKeyRoom];
      char* key = collection::CopyName(name, isProperty, room, sizeof room);
      int result =
          collection->nameCache->Insert(key, static_cast<int32_t>(slot), 1);
      if (key != room) os::MemFree(key);
      if (result != 0) {
        SEFTA_FAIL(
            "iSeftaDeSerialize Failed Add on name cache res=<%d>--> disable "
            "optimizer",
            result);
        collection->optimizer = 0;
      }
    }
    if (!isProperty && collection->idCache != nullptr) {
      int64_t id = 0;
      wrapper.GetItem(collection::kItemId, id);
      int result = collection->idCache->Insert(id, static_cast<int32_t>(slot));
      if (result != 0) {
        SEFTA_FAIL(
            "iSeftaDeSerialize Failed Add on Id cache res=<%d>--> disable "
            "optimizer",
            result);
        collection->optimizer = 0;
      }
    }
    wrapper.Detach();
  } catch (repo::COBRError& error) {
    SEFTA_FAIL("iSeftaDeSerialize OBR Error %s --> disable optimizer",
               error.PrintError());
    collection->optimizer = 0;
  }
}

// iReadElemObj with the run of the read it belongs to.
services::InStream& ReadElement(services::InStream& stream,
                                collection::ElemObj** element,
                                OBR_DeSerializeRun& run) {
  uint8_t kind = 0;
  stream >> kind;
  if (!stream.good()) return stream;
  switch (kind) {
    case collection::kElemBuffer:
      ReadBufferElement(stream, *element);
      break;
    case collection::kElemObjects:
      ReadObjectsElement(stream, *element, run);
      break;
    default:
      // Nothing tells how long an unknown element is: the rest cannot be
      // read.
      SEFTA_FAIL("Deserialize Invalid type ");
      stream.setbad(services::InStream::genericerr);
      break;
  }
  return stream;
}

}  // namespace

services::InStream& iReadElemObj(services::InStream& stream,
                                 collection::ElemObj** element) {
  OBR_DeSerializeRun run(frame::seftaProject);
  return ReadElement(stream, element, run);
}

SeftaStatus iSeftaDeSerialize(ImpHandle handle, const char* const* buffer,
                              uint32_t* size) {
  services::InMemStream stream(*buffer, *size);
  bool mixed = false;
  stream >> mixed;
  if (stream.good()) {
    // While a collection is mixed its adds make no cache entries. A flag
    // that turns it unmixed must not let lookups trust those caches.
    if (handle->mixed != 0 && !mixed) handle->optimizer = 0;
    handle->mixed = mixed ? 1 : 0;
  }

  OBR_DeSerializeRun run(frame::seftaProject);
  uint32_t position = 0;
  while (stream.good() && !stream.eof()) {
    collection::ElemObj* element = collection::iNewElemObj();
    if (element == nullptr) {
      SEFTA_FAIL("iSeftaDeSerialize MEM ALLOC FAIL");
      stream.setbad(services::InStream::genericerr);
      break;
    }
    ReadElement(stream, &element, run);
    if (!stream.good()) {
      collection::iDeleteElemObj(element);
      break;
    }
    if (element->kind == 0) {
      // An objects element without objects: nothing to keep.
      os::MemFree(element);
      continue;
    }
    // Never over an element the collection holds already.
    while (handle->elements.GetAt(position) != nullptr) ++position;
    if (!handle->elements.SetAt(element, position)) {
      SEFTA_FAIL("iSeftaDeSerialize MEM ALLOC FAIL");
      collection::iDeleteElemObj(element);
      stream.setbad(services::InStream::genericerr);
      break;
    }
    // Only objects elements have a key. A buffer element in input whose
    // flag says "not mixed" is kept as it came; its objects stay unseen by
    // lookups, as in a mixed collection.
    if (handle->mixed == 0 && handle->optimizer == 1 &&
        element->kind == collection::kElemObjects) {
      EnterInCaches(handle, element, position);
    }
    ++position;
  }

  if (!stream.good()) {
    SEFTA_FAIL("iSeftaDeSerialize failed serialization");
    return SEFTA_STREAM_FAILURE;
  }
  return SEFTA_OK;
}

SeftaStatus iSeftaDeserializeInto(const char* buffer, uint32_t size,
                                  ImpHandle handle) {
  if (buffer == nullptr || handle == nullptr) {
    SEFTA_FAIL("SeftaDeserializeEx Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  SeftaStatus status = iSeftaDeSerialize(handle, &buffer, &size);
  if (status != SEFTA_OK) {
    SEFTA_FAIL("SeftaDesrializeEx Failed Serialization %d",
               static_cast<int>(status));
  }
  return status;
}

SeftaStatus iSeftaDeserializeNew(const char* buffer, uint32_t size,
                                 ImpHandle* outHandle) {
  if (outHandle == nullptr) {
    SEFTA_FAIL("SeftaDeserialize Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  ImpHandle collection = collection::iSeftaNewImp();
  *outHandle = collection;
  if (collection == nullptr) return SEFTA_STREAM_FAILURE;
  SeftaStatus status = iSeftaDeserializeInto(buffer, size, collection);
  if (status != SEFTA_OK) {
    collection::iSeftaDeleteImp(collection);
    *outHandle = nullptr;
  }
  return status;
}

}  // namespace sefta::serial
