// The reader of the serialized collection format (see serial/writer.h).
//
// The bytes come from outside the library, so nothing in them is trusted:
// every size and length is checked against the bytes that remain before
// anything is allocated for it, an element never holds more objects than an
// element can count (kMaxElementHandles), and every failure - malformed
// input, an object the repository refuses, memory - ends the read with
// status 5. The input buffer is never changed or released.
#ifndef SEFTA_SERIAL_READER_H_
#define SEFTA_SERIAL_READER_H_

#include <cstdint>
#include <string>

#include "collection/collection.h"
#include "services/streams.h"

namespace sefta::serial {

// Where a read of a serialized collection stopped, for a reader that keeps
// what came before the fault (iSeftaDeSerializeSalvage).
struct ReadStop {
  bool whole = true;     // the bytes read to their end
  uint32_t offset = 0;   // where the piece that failed begins: an element's
                         // kind byte, an object's length, a buffer's size
  uint32_t element = 0;  // the element being read, from 0 in byte order
                         // (an empty objects element counts)
  uint32_t object = 0;   // its object being read, from 0
  uint32_t objects = 0;  // objects kept in the collection
  std::string cause;     // the reader's account of the fault
};

// Reads `*size` bytes at `*buffer` into the collection: the mixed flag
// replaces the collection's, the n-th element read goes to the first free
// slot at or after the slot of the one before (0, 1, 2... in an empty
// collection), and while the collection is not mixed and its caches are in
// use every element's first object is entered in them. 0 success; 5 the
// input is malformed, an object does not rebuild, or memory is short: the
// element being read is discarded with its objects, the elements stored
// before it stay.
SeftaStatus iSeftaDeSerialize(ImpHandle handle, const char* const* buffer,
                              uint32_t* size);

// iSeftaDeSerialize of `size` bytes that, on a fault, also keeps the
// objects read before it in the element being read, and says in *stop
// where and why the read stopped. 0 the bytes read whole; 5 they stopped
// at a fault, the collection holding what was read before it.
SeftaStatus iSeftaDeSerializeSalvage(ImpHandle handle, const char* buffer,
                                     uint32_t size, ReadStop* stop);

// SeftaDeserializeEx (whose flags have no effect): iSeftaDeSerialize of
// `size` bytes at `buffer` into `handle`. 1 with "SeftaDeserializeEx Invalid
// Parameter" for a null buffer or collection; on a failed read its status
// after "SeftaDesrializeEx Failed Serialization %d".
SeftaStatus iSeftaDeserializeInto(const char* buffer, uint32_t size,
                                  ImpHandle handle);

// SeftaDeserialize: reads the bytes into a new collection (iSeftaNewImp)
// and stores it in *outHandle. 1 with "SeftaDeserialize Invalid Parameter"
// for a null outHandle; 5 with a null *outHandle when no collection can be
// made; otherwise iSeftaDeserializeInto's status, and on a failure the new
// collection is deleted again and *outHandle is null.
SeftaStatus iSeftaDeserializeNew(const char* buffer, uint32_t size,
                                 ImpHandle* outHandle);

// Reads one element into *element (a zeroed record). The stream's good()
// tells whether it succeeded; a good stream with *element still of kind 0
// means that the element has no content (kind 2 with no objects, as the
// writer renders an emptied element) and is to be skipped. A kind 1 element
// of size 0 and an unknown kind make the stream bad.
services::InStream& iReadElemObj(services::InStream& stream,
                                 collection::ElemObj** element);

}  // namespace sefta::serial

#endif  // SEFTA_SERIAL_READER_H_
