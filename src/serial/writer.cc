#include "serial/writer.h"

#include <cstring>

#include "frame/log.h"
#include "os/memory.h"
#include "repository/obr.h"

namespace sefta::serial {
namespace {

// Writes the objects of an kElemObjects element, each as its length and its
// object text, stopping at the first that cannot be written. An object text
// is never empty (it begins with its mark and class), so no object writes
// the zero length that ends an element on the wire.
void WriteObjects(services::OutStream& stream,
                  const collection::ElemObj* element) {
  for (uint16_t i = 0; i < element->count && element->objects != nullptr;
       ++i) {
    uint32_t detail = 0;
    if (OBR_SerializeObjectTo(element->objects[i], stream, &detail) !=
        OBR_OK) {
      SEFTA_FAIL("Failed Object Serialization %d", static_cast<int>(detail));
      stream.setbad(services::OutStream::genericerror);
      return;
    }
    if (!stream.good()) return;
  }
}

}  // namespace

services::OutStream& iWriteElemObj(services::OutStream& stream,
                                   collection::ElemObj* element) {
  stream << element->kind;
  if (element->kind == collection::kElemBuffer) {
    stream << element->size;
    if (element->size > 0) {
      stream.write(static_cast<const char*>(element->data), element->size);
    }
    return stream;
  }
  WriteObjects(stream, element);
  stream << uint32_t{0};
  return stream;
}

namespace {

// Room asked for before the first element is written: most elements take
// more, so a collection's stream grows a few times at most instead of once
// for every doubling from its first 256 bytes.
constexpr size_t kRoomPerElement = 128;

// Writes the collection into `stream` and hands out its bytes (str): 0, or
// 5 or 2 after iSeftaSerialize's messages, with nothing handed out.
SeftaStatus WriteCollection(ImpHandle handle, services::OutMemStream& stream,
                            char** bytes, uint32_t* size) {
  bool failed = false;
  stream.Reserve(size_t{handle->elements.count()} * kRoomPerElement, &failed);
  if (failed) stream.setbad(services::OutStream::genericerror);
  stream << (handle->mixed != 0);
  uint32_t slot = collection::PtrVector::kBeforeFirst;
  while (void* element = handle->elements.Next(slot)) {
    iWriteElemObj(stream, static_cast<collection::ElemObj*>(element));
  }
  if (!stream.good()) {
    SEFTA_FAIL("iSeftaSerialize failed serialization");
    return SEFTA_STREAM_FAILURE;
  }
  *size = stream.str(*bytes);
  if (*size == 0) {
    // Nothing to hand out: no buffer is allocated for an empty result.
    services::OutMemStream::freestr(*bytes);
    stream.release_str();
    SEFTA_FAIL("iSeftaSerialize failed nSize of buffer ");
    return SEFTA_CANNOT;
  }
  return SEFTA_OK;
}

void TraceResult(const void* bytes, uint32_t count) {
  // The address is shown by its low 32 bits, as %X prints it.
  SEFTA_TRACE("iSeftaSerialize result %X %d",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(bytes)),
              static_cast<int>(count));
}

}  // namespace

SeftaStatus iSeftaSerialize(ImpHandle handle, void** buffer, uint32_t* size) {
  services::OutMemStream stream;
  char* bytes = nullptr;
  uint32_t count = 0;
  SeftaStatus status = WriteCollection(handle, stream, &bytes, &count);
  if (status == SEFTA_STREAM_FAILURE) return status;
  *size = count;
  if (status != SEFTA_OK) {
    *buffer = nullptr;
    return status;
  }
  // Every byte is overwritten by the copy below: a zero fill first would
  // only touch the whole buffer once more.
  void* out = os::MemAlloc(count);
  *buffer = out;
  if (out == nullptr) {
    services::OutMemStream::freestr(bytes);
    stream.release_str();
    SEFTA_FAIL("iSeftaSerialize MEM ALLOC FAIL ");
    return SEFTA_CANNOT;
  }
  std::memcpy(out, bytes, count);
  services::OutMemStream::freestr(bytes);
  stream.release_str();
  TraceResult(out, count);
  return SEFTA_OK;
}

SeftaStatus iSeftaSerializeLent(ImpHandle handle, char** bytes,
                                uint32_t* size) {
  services::OutMemStream stream;
  *bytes = nullptr;
  *size = 0;
  SeftaStatus status = WriteCollection(handle, stream, bytes, size);
  if (status != SEFTA_OK) return status;
  TraceResult(*bytes, *size);
  return SEFTA_OK;
}

}  // namespace sefta::serial
