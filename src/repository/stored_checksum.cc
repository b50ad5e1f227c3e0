/*
 * Condenses an object's items into one 64-bit value by feeding a running hash item by item, and
 * words the reason when a stored value is missing or differs.
 */
#include "repository/stored_checksum.h"

#include <cinttypes>
#include <cstdio>

namespace sefta::repo {

namespace {

template <size_t N>
void PutLittleEndian(uint64_t value, unsigned char (&out)[N]) {
  // Shifting makes the bytes the same on any host; 258 into four bytes gives 02 01 00 00.
  for (size_t i = 0; i < N; ++i) {
    out[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

std::string Hex(int64_t value) {
  char text[20];
  // The unsigned cast prints the raw bits: -1 becomes sixteen F digits, which with the terminator
  // fit the 20 bytes.
  std::snprintf(text, sizeof text, "%016" PRIX64, static_cast<uint64_t>(value));
  return text;
}

}  // namespace

void ItemsChecksum::Add(std::string_view name, std::string_view bytes) {
  unsigned char nameLength[4];
  unsigned char valueLength[8];
  PutLittleEndian(name.size(), nameLength);
  PutLittleEndian(bytes.size(), valueLength);
  // Changing the order or width of these four updates would make checksums already stored
  // mismatch.
  hash_.Update(nameLength, sizeof nameLength);
  hash_.Update(name.data(), name.size());
  hash_.Update(valueLength, sizeof valueLength);
  hash_.Update(bytes.data(), bytes.size());
}

int64_t ItemsChecksum::value() const {
  return static_cast<int64_t>(hash_.Digest());
}

int64_t ChecksumOfItems(const ItemBytes* items, size_t count) {
  ItemsChecksum checksum;
  for (size_t i = 0; i < count; ++i) {
    checksum.Add(items[i].name, items[i].bytes);
  }
  return checksum.value();
}

std::string ChecksumFault(const int64_t* stored, int64_t computed) {
  // Null must be ruled out before the comparison below dereferences it.
  if (stored == nullptr) {
    return "it carries no checksum (its row was written by another program, "
           "or by an older library after the store was upgraded), so its "
           "items cannot be trusted";
  }
  if (*stored == computed) return std::string();
  return "its items do not match the checksum saved with them (stored " +
         Hex(*stored) + ", computed " + Hex(computed) +
         "): they were damaged or changed after the save";
}

}  // namespace sefta::repo
