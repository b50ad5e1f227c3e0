#include "collection/names.h"

#include <cstdint>
#include <cstring>

#include "base/ascii_fold.h"
#include "os/memory.h"

namespace sefta {

namespace {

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
      copy[i] = static_cast<char>(lower ? LowerByte(c) : c);
    }
    return;
  }
  uint64_t word;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::memcpy(&word, text + i, 8);
    if (lower) word = LowerWord(word);
    std::memcpy(copy + i, &word, 8);
  }
  if (i < size) {
    std::memcpy(&word, text + size - 8, 8);
    if (lower) word = LowerWord(word);
    std::memcpy(copy + size - 8, &word, 8);
  }
}

}  // namespace

int CompareNoCase(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    unsigned char cx = LowerByte(*x);
    unsigned char cy = LowerByte(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

bool EqualNoCase(const char* a, const char* b) {
  return a != nullptr && b != nullptr && CompareNoCase(a, b) == 0;
}

char* CopyName(const char* text, bool lower) {
  return CopyName(text, lower, nullptr, 0);
}

char* CopyName(const char* text, bool lower, char* buffer, size_t room) {
  if (text == nullptr) return nullptr;
  size_t size = std::strlen(text) + 1;
  char* copy = size <= room ? buffer : static_cast<char*>(MemAlloc(size));
  if (copy == nullptr) return nullptr;
  // The terminator is copied (and folded) along; it stays zero.
  CopyWords(copy, text, size, lower);
  return copy;
}

}  // namespace sefta
