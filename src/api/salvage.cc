// The exported reads of damaged data: a serialized collection, or a
// record's Data, read as far as they go.
#include <cstring>
#include <string>

#include "collection/collection.h"
#include "frame/log.h"
#include "sefta/sefta.h"
#include "serial/reader.h"
#include "store/records.h"
#include "store/record_salvage.h"

namespace {

// Copies `text` into a SEFTA_CAUSE_CHARS buffer, cut before a UTF-8
// character that does not fit whole.
void CopyCause(char* out, const std::string& text) {
  size_t length = text.size();
  if (length > SEFTA_CAUSE_CHARS - 1) {
    length = SEFTA_CAUSE_CHARS - 1;
    // `text[length]` is the first byte that would be dropped. While it is a continuation byte
    // (binary 10xxxxxx), its character began earlier, so the cut moves back. With C3 A9 astride
    // the limit, the loop steps from A9 to C3 and stops, and both bytes are left out.
    while (length > 0 &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
      --length;
    }
  }
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Overwrites the whole of `*stop`, so nothing from an earlier call survives in it. Both texts go
// through CopyCause and may arrive shortened.
void Report(const sefta::serial::ReadStop& read, const std::string& fault,
            SeftaReadStop* stop) {
  *stop = SeftaReadStop{};
  stop->whole = read.whole ? 1 : 0;
  stop->offset = read.offset;
  stop->element = read.element;
  stop->object = read.object;
  stop->objects = read.objects;
  CopyCause(stop->cause, read.cause);
  CopyCause(stop->fault, fault);
}

}  // namespace

extern "C" SEFTA_EXPORT SeftaStatus SeftaDeserializeSalvage(
    const char* buffer, uint32_t size, ImpHandle* outHandle,
    SeftaReadStop* stop) {
  // A null buffer is accepted with size 0, which yields a new collection that nothing was read
  // into.
  if (outHandle == nullptr || stop == nullptr ||
      (buffer == nullptr && size != 0)) {
    SEFTA_FAIL("SeftaDeserializeSalvage Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  *outHandle = nullptr;
  *stop = SeftaReadStop{};
  stop->whole = 1;
  ImpHandle collection = sefta::collection::iSeftaNewImp();
  if (collection == nullptr) {
    SEFTA_FAIL("SeftaDeserializeSalvage no collection");
    return SEFTA_CANNOT;
  }
  sefta::serial::ReadStop read;
  SeftaStatus status = SEFTA_OK;
  // Sizes 0 and 1 never reach the reader: the status stays SEFTA_OK and the report below comes
  // from a ReadStop as its declaration leaves it.
  if (size > 1) {
    status =
        sefta::serial::iSeftaDeSerializeSalvage(collection, buffer, size, &read);
  }
  Report(read, std::string(), stop);
  *outHandle = collection;
  // The handle is already handed out here, so a failed read also returns a collection. Whatever
  // the reader's failure was, the caller sees SEFTA_STREAM_FAILURE.
  return status == SEFTA_OK ? SEFTA_OK : SEFTA_STREAM_FAILURE;
}

extern "C" SEFTA_EXPORT SeftaStatus SeftaSalvageById(DbHandle db,
                                                     RecordKind kind,
                                                     int64_t id,
                                                     ImpHandle* outHandle,
                                                     SeftaReadStop* stop) {
  // Cleared ahead of the checks, so a call refused for its other arguments or its kind still
  // leaves a null handle.
  if (outHandle != nullptr) *outHandle = nullptr;
  if (db == nullptr || outHandle == nullptr || stop == nullptr) {
    SEFTA_FAIL("SeftaSalvageById Invalid Parameter");
    return SEFTA_INVALID_PARAMETER;
  }
  if (!sefta::store::CheckRecordKind(kind, "SeftaSalvageById")) {
    return SEFTA_INVALID_PARAMETER;
  }
  sefta::store::SalvagedRecord found;
  const SeftaStatus status =
      sefta::store::iSefSalvageById(db, kind, id, outHandle, &found);
  // Filled in whatever the status is, so a failed salvage is reported too. The refusals above
  // return without writing `*stop`.
  Report(found.read, found.fault, stop);
  return status;
}
