#include "services/streams.h"

#include <cstring>

#include "os/memory.h"

namespace sefta::services {
namespace {

// First storage of an OutMemStream; it doubles from there.
constexpr size_t kInitialCapacity = 256;
// str reports the size in a u32.
constexpr size_t kMaxStreamSize = UINT32_MAX;

}  // namespace

// ---------------------------------------------------------------------------
// OutStream

OutStream& OutStream::write(const char* bytes, uint32_t count) {
  if (count == 0) return *this;
  if (bytes == nullptr) {
    setbad(genericerror);
    return *this;
  }
  return Append(bytes, count);
}

uint32_t OutStream::setbad(uint32_t code) {
  error_ = code != 0 ? code : genericerror;
  return code;
}

// ---------------------------------------------------------------------------
// OutMemStream
//
// The room it lends is the unused end of its storage: next_ is where the
// next byte goes, limit_ the end of the storage. Once str has handed the
// storage out the room is empty, so every write comes to Put and fails.

OutMemStream::~OutMemStream() {
  if (!handedOut_) os::MemFree(data_);
}

bool OutMemStream::Grow(size_t needed) {
  if (needed <= capacity_) return true;
  if (needed > kMaxStreamSize) return false;
  size_t grown = capacity_ < kInitialCapacity ? kInitialCapacity : capacity_;
  while (grown < needed) grown *= 2;
  if (grown > kMaxStreamSize) grown = kMaxStreamSize;
  size_t size = Size();
  // realloc keeps the whole old block, so bytes put into the room and not
  // committed yet move along.
  char* larger = static_cast<char*>(os::MemRealloc(data_, grown));
  if (larger == nullptr) return false;  // data_ is still intact
  data_ = larger;
  capacity_ = grown;
  next_ = data_ + size;
  limit_ = data_ + capacity_;
  return true;
}

bool OutMemStream::Put(const char* bytes, size_t count) {
  // The storage belongs to the caller once str handed it out.
  if (handedOut_) return false;
  size_t size = Size();
  if (count > kMaxStreamSize - size || !Grow(size + count)) return false;
  std::memcpy(next_, bytes, count);
  next_ += count;
  return true;
}

char* OutMemStream::Space(size_t count, bool* failed) {
  char* at = MoreRoom(count, failed);
  if (at != nullptr) next_ += count;
  return at;
}

char* OutMemStream::MoreRoom(size_t count, bool* failed) {
  size_t size = Size();
  if (handedOut_ || count > kMaxStreamSize - size || !Grow(size + count)) {
    *failed = true;
    return nullptr;
  }
  return next_;
}

uint32_t OutMemStream::str(char*& bytes) {
  // An empty stream still hands out a block, so that copying zero bytes out
  // of it and giving it back with freestr need no special case.
  if (data_ == nullptr && !handedOut_) Grow(1);
  if (data_ != nullptr && !handedOut_) {
    handedSize_ = Size();
    handedOut_ = true;
    next_ = nullptr;
    limit_ = nullptr;
  }
  bytes = data_;
  return static_cast<uint32_t>(Size());
}

void OutMemStream::freestr(char*& bytes) {
  os::MemFree(bytes);
  bytes = nullptr;
}

int16_t OutMemStream::release_str() {
  if (!handedOut_) os::MemFree(data_);
  data_ = nullptr;
  next_ = nullptr;
  limit_ = nullptr;
  capacity_ = 0;
  handedSize_ = 0;
  handedOut_ = false;
  return 0;
}

// ---------------------------------------------------------------------------
// InStream

InStream& InStream::operator>>(bool& value) {
  char byte;
  if (!Fetch(&byte, 1)) return *this;
  if (byte != 0 && byte != 1) {
    setbad(genericerr);
    return *this;
  }
  value = byte == 1;
  return *this;
}

InStream& InStream::read(char* into, uint32_t count) {
  if (count == 0) return *this;
  if (into == nullptr) {
    setbad(genericerr);
    return *this;
  }
  Fetch(into, count);
  return *this;
}

uint32_t InStream::setbad(uint32_t code) {
  error_ = code != 0 ? code : genericerr;
  return code;
}

// ---------------------------------------------------------------------------
// InMemStream

InMemStream::InMemStream(const char* bytes, uint32_t count) {
  if (bytes == nullptr) {
    if (count != 0) setbad(genericerr);
    return;
  }
  next_ = bytes;
  end_ = bytes + count;
}

}  // namespace sefta::services
