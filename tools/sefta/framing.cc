/*
 * Reads and writes the bytes that frame the elements of a serialized collection, without
 * interpreting the objects inside. A CollectionWriter starts with the mixed flag, appends elements
 * in call order and hands the bytes over in Take; the caller pairs BeginObjects with EndObjects
 * around its Object calls.
 */
#include "framing.h"

#include <limits>
#include <utility>

#include "tool.h"

namespace sefta_tool {

namespace {

constexpr char kBufferElement = 1;
constexpr char kObjectsElement = 2;
constexpr size_t kFlagSize = 1;
constexpr size_t kKindSize = 1;
constexpr size_t kU32Size = 4;

// The caller makes sure of four readable bytes. 2C 01 00 00 gives 300; the cast keeps bytes above
// 7F from being sign-extended.
uint32_t GetU32(const char* bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

}  // namespace

bool MixedFlag(const std::vector<char>& bytes) {
  return !bytes.empty() && bytes[0] != 0;
}

bool HoldsNoElement(const std::vector<char>& bytes) {
  return bytes.size() <= kFlagSize;
}

std::optional<std::vector<char>> SoleObjectBytes(const char* bytes,
                                                 uint32_t size) {
  // [flag 0][kind 2][u32 length][the object][u32 0]
  constexpr size_t kFraming = kFlagSize + kKindSize + kU32Size + kU32Size;
  if (bytes == nullptr || size <= kFraming || bytes[0] != 0 ||
      bytes[1] != kObjectsElement) {
    return std::nullopt;
  }
  const uint32_t length = GetU32(bytes + kFlagSize + kKindSize);
  // The framing takes 10 bytes, so a size of 15 needs a length of exactly 5; a second object would
  // make the length too small. The size check above keeps the subtraction from wrapping.
  if (length != size - kFraming || GetU32(bytes + size - kU32Size) != 0) {
    return std::nullopt;
  }
  const char* object = bytes + kFlagSize + kKindSize + kU32Size;
  return std::vector<char>(object, object + length);
}

CollectionWriter::CollectionWriter(bool mixed) {
  out_.push_back(mixed ? 1 : 0);
}

void CollectionWriter::BeginObjects() { out_.push_back(kObjectsElement); }

void CollectionWriter::Object(const std::vector<char>& bytes) {
  PutU32(bytes.size());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void CollectionWriter::EndObjects() { PutU32(0); }

void CollectionWriter::Buffer(const std::vector<char>& collection) {
  out_.push_back(kBufferElement);
  PutU32(collection.size());
  out_.insert(out_.end(), collection.begin(), collection.end());
}

std::vector<char> CollectionWriter::Take() {
  // Each length is checked as it is written, but many parts together can still pass the limit.
  if (out_.size() > std::numeric_limits<uint32_t>::max()) {
    throw ToolError("a collection of more than 4 GiB cannot be stored");
  }
  // Even the flag is gone after this, so another collection needs a new writer.
  return std::exchange(out_, {});
}

void CollectionWriter::PutU32(uint64_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw ToolError("a collection of more than 4 GiB cannot be stored");
  }
  for (int shift = 0; shift < 32; shift += 8) {
    out_.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace sefta_tool
