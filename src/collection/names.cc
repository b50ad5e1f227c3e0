#include "collection/names.h"

#include <cstdint>
#include <cstring>

#include "platform/memory.h"

namespace sefta {

namespace {
inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// FoldAscii on each of eight bytes at once; bytes above 127 stay as they
// are. A byte's high bit marks, after the additions, whether it is above
// 'Z' and whether it is at least 'A'; no addition carries into the next
// byte, as each adds at most 0x3F to at most 0x7F.
inline uint64_t FoldAsciiWord(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t low7 = word & ~kHigh;
  uint64_t aboveZ = low7 + 0x25 * kOnes;
  uint64_t fromA = low7 + 0x3F * kOnes;
  uint64_t upper = (fromA ^ aboveZ) & ~word & kHigh;
  return word | (upper >> 2);
}

// Copies `size` bytes, folded when `lower`, eight at a time: the last word
// may overlap the one before it, which does no harm, as folding twice
// changes nothing. Each word is read from the source and written once, as
// whole words: the caches read the copy right away a word at a time, and a
// word read back from several smaller stores (what a block copy may do)
// waits until they are done.
void CopyWords(char* copy, const char* text, size_t size, bool lower) {
  if (size < 8) {
    for (size_t i = 0; i < size; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      copy[i] = static_cast<char>(lower ? FoldAscii(c) : c);
    }
    return;
  }
  uint64_t word;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::memcpy(&word, text + i, 8);
    if (lower) word = FoldAsciiWord(word);
    std::memcpy(copy + i, &word, 8);
  }
  if (i < size) {
    std::memcpy(&word, text + size - 8, 8);
    if (lower) word = FoldAsciiWord(word);
    std::memcpy(copy + size - 8, &word, 8);
  }
}

}  // namespace

int CompareNoCase(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    unsigned char cx = FoldAscii(*x);
    unsigned char cy = FoldAscii(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

bool EqualNoCase(const char* a, const char* b) {
  return a != nullptr && b != nullptr && CompareNoCase(a, b) == 0;
}

char* CopyName(const char* text, bool lower) {
  if (text == nullptr) return nullptr;
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(MemAlloc(size));
  if (copy == nullptr) return nullptr;
  // The terminator is copied (and folded) along; it stays zero.
  CopyWords(copy, text, size, lower);
  return copy;
}

}  // namespace sefta
