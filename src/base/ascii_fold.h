// ASCII letter case, eight bytes at a time: the name cache hashes and
// compares its keys with these, the finds compare workstation and folder
// texts with them, and the name copies fold with them. Bytes above 127 are never folded, as everywhere
// in the library's case-blind comparisons.
#ifndef SEFTA_BASE_ASCII_FOLD_H_
#define SEFTA_BASE_ASCII_FOLD_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sefta::base {

inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Lowercases the ASCII capitals among eight bytes at once; bytes above 127
// stay as they are.
inline uint64_t LowerWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  uint64_t low7 = w & ~kHighBits;
  uint64_t aboveZ = low7 + 0x25 * kOnes;  // high bit set when > 'Z'
  uint64_t fromA = low7 + 0x3F * kOnes;   // high bit set when >= 'A'
  uint64_t upper = (fromA ^ aboveZ) & ~w & kHighBits;
  return w | (upper >> 2);  // 0x80 >> 2 is the case bit
}

inline unsigned char LowerByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// True when the `size` bytes at `a` and at `b` are equal ignoring ASCII
// letter case. Reads exactly those bytes, a word at a time.
inline bool EqualNoCaseSized(const char* a, const char* b, size_t size) {
  // A word is folded only when it differs as it is, and only in case
  // bits: texts are mostly compared with texts of the same case, and bytes
  // that differ in any other bit differ in every case.
  auto same = [](uint64_t x, uint64_t y) {
    constexpr uint64_t kCaseBits = 0x2020202020202020ull;
    if (x == y) return true;
    if (((x ^ y) & ~kCaseBits) != 0) return false;
    return LowerWord(x) == LowerWord(y);
  };
  if (size >= 8) {
    // Whole words, then the last eight bytes (overlapping the word before
    // when the size is no multiple of 8).
    const size_t last = size - 8;
    if (last <= 8) {  // 8 to 16 bytes: two words, without a loop
      return same(Load8(a), Load8(b)) && same(Load8(a + last), Load8(b + last));
    }
    for (size_t i = 0; i < last; i += 8) {
      if (!same(Load8(a + i), Load8(b + i))) return false;
    }
    return same(Load8(a + last), Load8(b + last));
  }
  for (size_t i = 0; i < size; ++i) {
    if (LowerByte(static_cast<unsigned char>(a[i])) !=
        LowerByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A text compared with many others, as the finds compare one workstation
// or folder text with the entries of a group: measured and lowercased once,
// so that each comparison folds only the other text, and only a word that
// differs as it is (texts are mostly stored as they are searched). Texts of
// more than kKeptWords words are compared as they are.
class CaseBlindText {
 public:
  static constexpr size_t kKeptWords = 8;

  explicit CaseBlindText(const char* text)
      : CaseBlindText(text, std::strlen(text)) {}
  // A text of `size` bytes before its terminator.
  CaseBlindText(const char* text, size_t size) : text_(text), size_(size) {
    if (size_ < 8 || size_ > kKeptWords * 8) return;
    for (size_t w = 0; w < size_ / 8 && w < kKeptWords; ++w) {
      kept_[w] = LowerWord(Load8(text + 8 * w));
    }
    if (size_ % 8 != 0) last_ = LowerWord(Load8(text + size_ - 8));
  }

  size_t size() const { return size_; }

  // True when the `size()` bytes at `other` equal the text ignoring ASCII
  // letter case; reads exactly those bytes.
  bool EqualsSized(const char* other) const {
    if (size_ < 8 || size_ > kKeptWords * 8) {
      return EqualNoCaseSized(other, text_, size_);
    }
    for (size_t w = 0; w < size_ / 8 && w < kKeptWords; ++w) {
      if (!SameWord(Load8(other + 8 * w), kept_[w])) return false;
    }
    return size_ % 8 == 0 || SameWord(Load8(other + size_ - 8), last_);
  }

 private:
  static bool SameWord(uint64_t word, uint64_t lowered) {
    return word == lowered || LowerWord(word) == lowered;
  }

  const char* text_;
  size_t size_;
  // Only the words the size uses are set.
  uint64_t kept_[kKeptWords];
  uint64_t last_ = 0;  // the last eight bytes, when size_ is no multiple of 8
};

}  // namespace sefta::base

#endif  // SEFTA_BASE_ASCII_FOLD_H_
