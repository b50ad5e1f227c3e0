// Appending serialized buffers to a collection, and expanding them.
//
// An appended buffer is kept unread as an kElemBuffer element and makes the
// collection mixed (its lookups scan and do not see inside buffers).
// Expanding moves every object of a collection, those inside its appended
// buffers included, into another collection through the ordinary property
// and resource adds, so the destination's add rules and caches apply.
//
// Limit: appended buffers nested inside appended buffers are expanded to
// kMaxAppendDepth (64) levels; a deeper buffer is refused with status 6.
// SeftaAppend refuses a buffer that would hold buffers deeper than that
// (NestsWithin), so what a caller appends can always be expanded again.
#ifndef SEFTA_SERIAL_APPEND_H_
#define SEFTA_SERIAL_APPEND_H_

#include <cstdint>

#include "collection/collection.h"
#include "repository/cobr_object.h"

namespace sefta::serial {

// Levels of appended buffers inside appended buffers that an expansion
// reads; the buffers of the source itself are level 1. It bounds the
// recursion (stack and temporary collections) that a crafted buffer can
// cause.
constexpr uint32_t kMaxAppendDepth = 64;

// Stores the buffer (C heap; the collection takes it over) as a new element
// at the first free slot from the number of occupied slots on. 0 stored;
// 2 no memory: nothing was stored and the buffer stays the caller's. Leaves
// the caches and the mixed flag alone.
SeftaStatus iAppendBuffer(ImpHandle handle, void* buffer, uint32_t size);

// Whether the appended buffers inside the serialized collection of `size`
// bytes at `bytes` are nested at most `levels` deep (its own buffers are
// level 1; a collection without buffers is within 0). Reads the framing
// alone, as the format in sefta.h describes it: the flag, each element's
// kind, the lengths and sizes, and the bytes of each buffer in turn; the
// objects' bytes are skipped, nothing is copied or allocated, and the
// recursion goes at most `levels` + 1 deep. Where the bytes stop following
// the framing the scan stops too and counts what it has seen: such a buffer
// is no deeper than that, and an expansion reports that it does not read.
bool NestsWithin(const void* bytes, uint32_t size, uint32_t levels);

// Told of every object that an expansion offers to its destination, with
// whether the destination stored it (the handle then lives on in the
// destination), right after the add and before an object that was not
// stored is released. The effective profile (store/effective.h) learns so
// which objects of a layer the destination took, those read from appended
// buffers during the expansion included. It must not throw: the expansion
// is in the middle of moving an element.
class AppendObserver {
 public:
  virtual void Offered(void* handle, bool stored) noexcept = 0;

 protected:
  ~AppendObserver() = default;
};

// Moves every object of `source` into `destination` (which must differ);
// `depth` is the nesting level of `source` (0 for the caller's collection,
// whose buffers stay; a deeper source is a temporary collection of the
// expansion, whose buffers are released as soon as they have been read).
// Objects elements of the source are emptied; an object the destination did
// not store is unloaded. 0 success (an add's 7 counts as success); 2 the
// source holds nothing to move; 6 an appended buffer does not read or is
// nested too deep; otherwise the failing add's status. An expansion that
// stops keeps what it has done. `observer`, when given, is told of every
// object offered.
SeftaStatus iSeftaAppendImp(ImpHandle source, ImpHandle destination,
                            uint32_t flags, uint32_t depth = 0,
                            AppendObserver* observer = nullptr);

// Adds the object that `object` holds to the destination as a resource (when
// it is one) or as a property, under the add mode of `flags`. `object`
// lets go of the repository object exactly when the destination stored it;
// otherwise (also on the status-0 paths that keep the existing object) it
// still holds it. 1 null argument; 6 repository failure asking the class;
// otherwise the add's status.
// SeftaMergeImp, which bit 0 of SeftaAppend's flags asks for: a merge of
// the collection's appended buffers is not implemented. Does nothing; 0.
SeftaStatus iSeftaMergeImp(ImpHandle handle, uint32_t flags);

SeftaStatus iAddGenericObject(ImpHandle destination, repo::COBRObject* object,
                              uint32_t flags);

}  // namespace sefta::serial

#endif  // SEFTA_SERIAL_APPEND_H_
