// The word-at-a-time case-blind comparisons against a byte-by-byte fold,
// over every length around the word and kept-word boundaries.
#include "base/ascii_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool Reference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (sefta::base::LowerByte(static_cast<unsigned char>(a[i])) !=
        sefta::base::LowerByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Letters of both cases, the neighbours of 'A'..'Z' and 'a'..'z' that a
// fold must leave alone, and bytes above 127.
const char kAlphabet[] = "aZ@[`{Az\xC3\x80\xE0" "09-_";

TEST(AsciiFoldTest, SizedComparisonsAgreeWithAByteFold) {
  for (size_t size = 0; size <= 72; ++size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
      text += kAlphabet[(i * 7 + size) % (sizeof kAlphabet - 1)];
    }
    std::string swapped = text;  // the same in the other letter case
    for (char& c : swapped) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    const sefta::base::CaseBlindText prepared(text.c_str());
    ASSERT_EQ(prepared.size(), size);
    // Each byte changed in turn, wherever it sits in a word: by 0x40 (never
    // equal) and by the case bit alone (equal for letters only: '@' and
    // '`', '[' and '{' must stay apart).
    std::vector<std::string> others = {text, swapped};
    for (size_t i = 0; i < size; ++i) {
      std::string other = swapped;
      other[i] = static_cast<char>(other[i] ^ 0x40);
      others.push_back(other);
      other[i] = static_cast<char>(other[i] ^ 0x60);
      others.push_back(other);
    }
    for (const std::string& other : others) {
      SCOPED_TRACE(testing::Message() << "size " << size << ": " << other);
      const bool expected = Reference(text, other);
      EXPECT_EQ(sefta::base::EqualNoCaseSized(text.data(), other.data(), size),
                expected);
      EXPECT_EQ(prepared.EqualsSized(other.data()), expected);
    }
  }
}

}  // namespace
