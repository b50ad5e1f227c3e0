/*
 * Memory streams for raw bytes, with an error code kept in the stream. The output side grows one
 * block by doubling and passes it to the caller through str; from then on it refuses writes until
 * release_str resets it. The input side reads from the caller's bytes without copying them, so
 * they must outlive the stream.
 */
#include "platform/streams.h"

#include <cstring>

#include "platform/memory.h"

namespace {

// First storage of an OutMemStream; it doubles from there.
constexpr size_t kInitialCapacity = 256;
// str reports the size in a u32.
constexpr size_t kMaxStreamSize = UINT32_MAX;

}  // namespace

// ---------------------------------------------------------------------------
// OutStream

OutStream& OutStream::write(const char* bytes, uint32_t count) {
  // Tested before the pointer, so a null pointer with a zero count is no error.
  if (count == 0) return *this;
  if (bytes == nullptr) {
    setbad(genericerror);
    return *this;
  }
  return Append(bytes, count);
}

uint32_t OutStream::setbad(uint32_t code) {
  // Code 0 still marks the stream bad, although the return value stays 0.
  error_ = code != 0 ? code : genericerror;
  return code;
}

// ---------------------------------------------------------------------------
// OutMemStream

OutMemStream::~OutMemStream() {
  if (!handedOut_) sefta::MemFree(data_);
}

bool OutMemStream::Reserve(size_t needed) {
  if (needed <= capacity_) return true;
  if (needed > kMaxStreamSize) return false;
  size_t grown = capacity_ < kInitialCapacity ? kInitialCapacity : capacity_;
  while (grown < needed) grown *= 2;
  // The cap still covers `needed`, which passed the same limit above. From 256, a need of 1000
  // grows to 1024.
  if (grown > kMaxStreamSize) grown = kMaxStreamSize;
  char* larger = static_cast<char*>(sefta::MemRealloc(data_, grown));
  if (larger == nullptr) return false;  // data_ is still intact
  data_ = larger;
  capacity_ = grown;
  return true;
}

bool OutMemStream::Put(const char* bytes, size_t count) {
  // The storage belongs to the caller once str handed it out.
  if (handedOut_) return false;
  // Subtracting from the limit keeps size_ + count from overflowing.
  if (count > kMaxStreamSize - size_ || !Reserve(size_ + count)) return false;
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
  return true;
}

// Counts the bytes as written at once, so the caller must fill them all, and before the next
// growth, which may move the block. *failed is never cleared here.
char* OutMemStream::Space(size_t count, bool* failed) {
  if (handedOut_ || count > kMaxStreamSize - size_ || !Reserve(size_ + count)) {
    *failed = true;
    return nullptr;
  }
  char* at = data_ + size_;
  size_ += count;
  return at;
}

uint32_t OutMemStream::str(char*& bytes) {
  // An empty stream still hands out a block, so that copying zero bytes out
  // of it and giving it back with freestr need no special case.
  if (data_ == nullptr && !handedOut_) Reserve(1);
  // Stays false when the allocation failed; the caller then gets null and size 0.
  handedOut_ = data_ != nullptr;
  bytes = data_;
  return static_cast<uint32_t>(size_);
}

void OutMemStream::freestr(char*& bytes) {
  sefta::MemFree(bytes);
  bytes = nullptr;
}

int16_t OutMemStream::release_str() {
  // A block handed out is only forgotten here; its holder still has to free it.
  if (!handedOut_) sefta::MemFree(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  handedOut_ = false;
  return 0;
}

// ---------------------------------------------------------------------------
// InStream

InStream& InStream::operator>>(bool& value) {
  char byte;
  if (!Fetch(&byte, 1)) return *this;
  // Any other byte marks the stream bad and leaves `value` unchanged.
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

InMemStream::InMemStream(const char* bytes, uint32_t count)
    : data_(bytes), size_(bytes != nullptr ? count : 0) {
  // Null with a zero count is a valid empty stream.
  if (bytes == nullptr && count != 0) setbad(genericerr);
}

bool InMemStream::Take(char* into, size_t count) {
  // All or nothing: asking for 4 bytes with 3 left copies none and keeps the position.
  if (count > size_ - position_) return false;
  std::memcpy(into, data_ + position_, count);
  position_ += count;
  return true;
}
