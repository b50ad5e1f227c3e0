#include "serial/reader.h"

#include <string>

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

// Where the read is, for the ReadStop of a salvaging read; a plain read
// has none and notes nothing.
class Progress {
 public:
  Progress(ReadStop* stop, uint32_t total) : stop_(stop), total_(total) {}

  uint32_t At(const services::InStream& stream) const {
    return total_ - static_cast<uint32_t>(stream.remaining());
  }
  void BeginElement(uint32_t element, uint32_t offset) {
    element_ = element;
    object_ = 0;
    pieceStart_ = offset;
  }
  void BeginObject(uint32_t object, uint32_t offset) {
    object_ = object;
    pieceStart_ = offset;
  }
  void BeginPiece(uint32_t offset) { pieceStart_ = offset; }
  // The piece begun last failed: `cause` says why.
  void Fault(const std::string& cause) {
    if (stop_ == nullptr || !stop_->whole) return;
    stop_->whole = false;
    stop_->offset = pieceStart_;
    stop_->element = element_;
    stop_->object = object_;
    stop_->cause = cause;
  }
  bool salvaging() const { return stop_ != nullptr; }

 private:
  ReadStop* stop_;
  uint32_t total_;
  uint32_t element_ = 0;
  uint32_t object_ = 0;
  uint32_t pieceStart_ = 0;
};

void ReadBufferElement(services::InStream& stream,
                       collection::ElemObj* element, Progress& progress) {
  progress.BeginPiece(progress.At(stream));
  uint32_t size = 0;
  stream >> size;
  if (!stream.good() || size == 0 || size > stream.remaining()) {
    // Our writer never produces an empty appended buffer, and SeftaAppend
    // refuses one: size 0 is malformed, like a size beyond the input.
    SEFTA_FAIL("Failed");
    progress.Fault(!stream.good() ? "the size of an appended buffer is cut off"
                   : size == 0    ? "an appended buffer of size 0"
                                  : "an appended buffer of " +
                                     std::to_string(size) +
                                     " bytes goes beyond the end");
    stream.setbad(services::InStream::genericerr);
    return;
  }
  char* bytes = static_cast<char*>(os::MemAlloc(size));
  if (bytes == nullptr) {
    SEFTA_FAIL("iReadElemObj MEM ALLOC FAIL");
    progress.Fault("no memory for an appended buffer");
    stream.setbad(services::InStream::genericerr);
    return;
  }
  stream.read(bytes, size);
  if (!stream.good()) {
    SEFTA_FAIL("Failed");
    progress.Fault("an appended buffer does not read");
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
               const char* bytes, uint32_t length, OBR_DeSerializeRun& run,
               Progress& progress) {
  if (element->kind == collection::kElemObjects &&
      element->count >= collection::kMaxElementHandles) {
    SEFTA_FAIL("iReadElemObj more than %d objects in one element",
               static_cast<int>(collection::kMaxElementHandles));
    progress.Fault("more than " +
                   std::to_string(collection::kMaxElementHandles) +
                   " objects in one element");
    stream.setbad(services::InStream::genericerr);
    return false;
  }
  void* handle = nullptr;
  uint32_t detail = 0;
  if (run.NewHandleFor(bytes, length, &handle) != OBR_OK || handle == nullptr) {
    SEFTA_FAIL("iReadElemObj MEM ALLOC FAIL");
    progress.Fault("no memory for an object");
    stream.setbad(services::InStream::genericerr);
    return false;
  }
  if (run.Rebuild(bytes, length, handle, &detail) != OBR_OK) {
    SEFTA_FAIL("Failed Deserialization %d", static_cast<int>(detail));
    if (progress.salvaging()) {
      progress.Fault("the object of " + std::to_string(length) +
                     " bytes does not rebuild: " + OBR_GetLastErrorText());
    }
    OBR_FreeObjectHandle(&handle);
    stream.setbad(services::InStream::genericerr);
    return false;
  }
  bool kept = element->kind == collection::kElemObjects
                  ? collection::iAppendSefTAElemObj(element, handle)
                  : collection::iInitElemObj(element, handle);
  if (!kept) {
    collection::iReleaseObject(handle, "iReadElemObj");
    progress.Fault("no memory to keep an object");
    stream.setbad(services::InStream::genericerr);
    return false;
  }
  return true;
}

void ReadObjectsElement(services::InStream& stream,
                        collection::ElemObj* element, OBR_DeSerializeRun& run,
                        Progress& progress) {
  uint32_t object = 0;
  progress.BeginObject(object, progress.At(stream));
  uint32_t length = 0;
  stream >> length;
  if (!stream.good()) progress.Fault("the length of an object is cut off");
  char* scratch = nullptr;
  uint32_t scratchSize = 0;
  while (stream.good() && length != 0) {
    if (length > stream.remaining()) {
      SEFTA_FAIL("Deserialize Stream Error");
      progress.Fault("an object of " + std::to_string(length) +
                     " bytes goes beyond the end, " +
                     std::to_string(stream.remaining()) + " bytes are left");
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
          progress.Fault("no memory for an object");
          stream.setbad(services::InStream::genericerr);
          break;
        }
        scratchSize = length;
      }
      stream.read(scratch, length);
      if (!stream.good()) {
        SEFTA_FAIL("Deserialize Stream Error");
        progress.Fault("an object does not read");
        break;
      }
      bytes = scratch;
    }
    if (!AddObject(stream, element, bytes, length, run, progress)) break;
    progress.BeginObject(++object, progress.At(stream));
    stream >> length;
    if (!stream.good()) {
      progress.Fault(
          "the element ends before the length of its next object or its "
          "closing 0");
    }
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
      int result =
          collection->idCache->Insert(id, static_cast<int32_t>(slot), element);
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
                                OBR_DeSerializeRun& run, Progress& progress) {
  uint8_t kind = 0;
  stream >> kind;
  if (!stream.good()) return stream;
  switch (kind) {
    case collection::kElemBuffer:
      ReadBufferElement(stream, *element, progress);
      break;
    case collection::kElemObjects:
      ReadObjectsElement(stream, *element, run, progress);
      break;
    default:
      // Nothing tells how long an unknown element is: the rest cannot be
      // read.
      SEFTA_FAIL("Deserialize Invalid type ");
      progress.Fault("an element of unknown kind " + std::to_string(kind));
      stream.setbad(services::InStream::genericerr);
      break;
  }
  return stream;
}

}  // namespace

services::InStream& iReadElemObj(services::InStream& stream,
                                 collection::ElemObj** element) {
  OBR_DeSerializeRun run(frame::seftaProject);
  Progress progress(nullptr, 0);
  return ReadElement(stream, element, run, progress);
}

namespace {

// iSeftaDeSerialize; with a ReadStop, the objects read before a fault in
// the element being read are kept too.
SeftaStatus Deserialize(ImpHandle handle, const char* buffer, uint32_t size,
                        ReadStop* stop) {
  services::InMemStream stream(buffer, size);
  Progress progress(stop, size);
  bool mixed = false;
  stream >> mixed;
  if (!stream.good()) {
    progress.Fault(size == 0 ? "the data is empty"
                             : "its first byte, the mixed flag, is neither 0 "
                               "nor 1");
  }
  if (stream.good()) {
    // While a collection is mixed its adds make no cache entries. A flag
    // that turns it unmixed must not let lookups trust those caches.
    if (handle->mixed != 0 && !mixed) handle->optimizer = 0;
    handle->mixed = mixed ? 1 : 0;
  }

  OBR_DeSerializeRun run(frame::seftaProject);
  uint32_t position = 0;
  uint32_t elementNumber = 0;
  while (stream.good() && !stream.eof()) {
    progress.BeginElement(elementNumber++, progress.At(stream));
    collection::ElemObj* element = collection::iNewElemObj();
    if (element == nullptr) {
      SEFTA_FAIL("iSeftaDeSerialize MEM ALLOC FAIL");
      progress.Fault("no memory for an element");
      stream.setbad(services::InStream::genericerr);
      break;
    }
    ReadElement(stream, &element, run, progress);
    // A salvaging read keeps the objects of the element read before its
    // fault; a plain read discards the whole element.
    const bool keepPart = !stream.good() && stop != nullptr &&
                          element->kind == collection::kElemObjects &&
                          element->count > 0;
    if (!stream.good() && !keepPart) {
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
      progress.Fault("no memory to keep an element");
      collection::iDeleteElemObj(element);
      stream.setbad(services::InStream::genericerr);
      break;
    }
    if (stop != nullptr && element->kind == collection::kElemObjects) {
      stop->objects += element->count;
    }
    // Only objects elements have a key. A buffer element in input whose
    // flag says "not mixed" is kept as it came; its objects stay unseen by
    // lookups, as in a mixed collection.
    if (handle->mixed == 0 && handle->optimizer == 1 &&
        element->kind == collection::kElemObjects) {
      EnterInCaches(handle, element, position);
    }
    ++position;
    if (keepPart) break;
  }

  if (!stream.good()) {
    SEFTA_FAIL("iSeftaDeSerialize failed serialization");
    progress.Fault("the data does not read");
    return SEFTA_STREAM_FAILURE;
  }
  return SEFTA_OK;
}

}  // namespace

SeftaStatus iSeftaDeSerialize(ImpHandle handle, const char* const* buffer,
                              uint32_t* size) {
  return Deserialize(handle, *buffer, *size, nullptr);
}

SeftaStatus iSeftaDeSerializeSalvage(ImpHandle handle, const char* buffer,
                                     uint32_t size, ReadStop* stop) {
  *stop = ReadStop();
  return Deserialize(handle, buffer, size, stop);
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
