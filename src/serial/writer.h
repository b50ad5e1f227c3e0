// The writer of the serialized collection format.
//
// A serialized collection is a bool (the collection's mixed flag) followed by
// its elements in ascending slot order, empty slots skipped, until the end
// of the buffer. There is no magic number, count or trailer. An element is a
// u8 kind and then
//   kind 1 (kElemBuffer):  u32 size, `size` raw bytes (a whole serialized
//                          collection, as it was appended);
//   kind 2 (kElemObjects): per object a u32 length (never 0) and the
//                          object's repository text, then a u32 0.
// The widths and the u32 layout are those of OutStream (streams.h). An
// objects element whose objects were moved out is written as kind 2 and the
// terminating 0 at once.
#ifndef SEFTA_SERIAL_WRITER_H_
#define SEFTA_SERIAL_WRITER_H_

#include <cstdint>

#include "collection/collection.h"
#include "services/streams.h"

namespace sefta::serial {

// Serializes the collection into a new MemAlloc'd buffer of exactly the
// serialized size, stored in *buffer with its size in *size. 0 success;
// 5 an object did not serialize or the stream failed (nothing is handed
// out); 2 the buffer cannot be allocated, or the stream produced no bytes
// (then no buffer is allocated and *buffer is null). The collection is not
// changed.
SeftaStatus iSeftaSerialize(ImpHandle handle, void** buffer, uint32_t* size);

// iSeftaSerialize for a caller that only reads the bytes before it lets
// them go: *bytes is the stream's own storage, not a copy, which the caller
// gives back with services::OutMemStream::freestr. The same statuses,
// messages and trace line, except that no buffer is allocated (so status 2
// only for a stream without bytes); on failure *bytes is null.
SeftaStatus iSeftaSerializeLent(ImpHandle handle, char** bytes,
                                uint32_t* size);

// Writes one element. A failed object makes the stream bad; the terminator
// of an objects element is written all the same.
services::OutStream& iWriteElemObj(services::OutStream& stream,
                                   collection::ElemObj* element);

}  // namespace sefta::serial

#endif  // SEFTA_SERIAL_WRITER_H_
