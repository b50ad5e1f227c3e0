// Exported functions of the serialization family: serialize, free,
// deserialize, append and merge.
#include "collection/collection.h"
#include "frame/log.h"
#include "os/memory.h"
#include "sefta/sefta.h"
#include "serial/append.h"
#include "serial/reader.h"
#include "serial/writer.h"

extern "C" {

SEFTA_EXPORT SeftaStatus SeftaSerialize(ImpHandle handle, void** buffer,
                                        uint32_t* size) {
  if (handle == nullptr || buffer == nullptr || size == nullptr) {
    SEFTA_FAIL("SeftaSerialize Invalid Parameter NULL params");
    return SEFTA_INVALID_PARAMETER;
  }
  return sefta::serial::iSeftaSerialize(handle, buffer, size);
}

SEFTA_EXPORT SeftaStatus SeftaFree(void* buffer, uint32_t /*size*/) {
  if (buffer == nullptr) {
    SEFTA_FAIL("SeftaFree Invalid Parameter NULL params");
    return SEFTA_INVALID_PARAMETER;
  }
  sefta::os::MemFree(buffer);
  return SEFTA_OK;
}

SEFTA_EXPORT SeftaStatus SeftaFreeW(void* buffer) {
  sefta::os::MemFree(buffer);
  return SEFTA_OK;
}

SEFTA_EXPORT SeftaStatus SeftaDeserializeEx(char* buffer, uint32_t size,
                                            ImpHandle handle,
                                            uint32_t /*flags*/) {
  // No bit of flags has an effect (docs/serialization.md).
  return sefta::serial::iSeftaDeserializeInto(buffer, size, handle);
}

SEFTA_EXPORT SeftaStatus SeftaDeserialize(char* buffer, uint32_t size,
                                          ImpHandle* outHandle) {
  return sefta::serial::iSeftaDeserializeNew(buffer, size, outHandle);
}

SEFTA_EXPORT SeftaStatus SeftaAppend(ImpHandle handle, void* buffer,
                                     uint32_t size, uint32_t flags) {
  if (handle == nullptr || buffer == nullptr || size == 0) {
    SEFTA_FAIL("SeftaAppend Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  // The buffer becomes level 1 of the collection's appended buffers: what
  // it holds may go kMaxAppendDepth - 1 levels deeper, as far as an
  // expansion reads.
  if (!sefta::serial::NestsWithin(buffer, size, sefta::serial::kMaxAppendDepth - 1)) {
    SEFTA_FAIL("SeftaAppend Invalid Parameter appended buffers nested deeper "
               "than %d levels",
               static_cast<int>(sefta::serial::kMaxAppendDepth));
    return SEFTA_INVALID_PARAMETER;
  }
  // On a failure the buffer stays the caller's and the collection as it was.
  SeftaStatus status = sefta::serial::iAppendBuffer(handle, buffer, size);
  if (status != SEFTA_OK) return status;
  handle->mixed = 1;
  if (flags & 1) sefta::serial::iSeftaMergeImp(handle, flags);
  return SEFTA_OK;
}

SEFTA_EXPORT SeftaStatus SeftaAppendImp(ImpHandle destination,
                                        ImpHandle source, uint32_t flags) {
  if (destination == nullptr || source == nullptr) {
    SEFTA_FAIL("SeftaAppendImp Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  if (destination == source) {
    // Expanding a collection into itself would add every object to the
    // element it is being taken from.
    SEFTA_FAIL("SeftaAppendImp Invalid Parameter source is destination");
    return SEFTA_INVALID_PARAMETER;
  }
  return sefta::serial::iSeftaAppendImp(source, destination, flags);
}

SEFTA_EXPORT SeftaStatus SeftaMerge(void* first, void* second,
                                    uint32_t /*flags*/) {
  if (first == nullptr || second == nullptr) {
    SEFTA_FAIL("SeftaMerge Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  SEFTA_FAIL("SeftaMerge Not Implemented");
  return SEFTA_CANNOT;
}

SEFTA_EXPORT SeftaStatus SeftaMergeImp(ImpHandle handle, uint32_t flags) {
  return sefta::serial::iSeftaMergeImp(handle, flags);
}

}  // extern "C"
