#include "collection/names.h"

#include <cstring>

#include "platform/memory.h"

namespace sefta {

namespace {
inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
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
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(MemAlloc(length + 1));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i <= length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    copy[i] = static_cast<char>(lower ? FoldAscii(c) : c);
  }
  return copy;
}

}  // namespace sefta
