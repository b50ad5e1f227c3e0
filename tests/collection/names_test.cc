// Name texts: the lower-cased and plain copies that serve as cache keys.
#include "collection/names.h"

#include <gtest/gtest.h>

#include <string>

#include "os/memory.h"
#include "base/test_hooks.h"

namespace {

using sefta::collection::CopyName;

// The fold the caches and scans agree on: ASCII capitals only.
std::string Folded(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

struct Copied {
  std::string text;
  bool terminated;
};

Copied Copy(const std::string& text, bool lower) {
  char* copy = CopyName(text.c_str(), lower);
  EXPECT_NE(copy, nullptr);
  Copied result{std::string(copy, text.size()), copy[text.size()] == '\0'};
  sefta::os::MemFree(copy);
  return result;
}

TEST(CopyNameTest, FoldsOnlyAsciiCapitalsAtEveryPositionAndLength) {
  // Every byte value at every place of names around the word size: the
  // copy folds word by word and then byte by byte, and a byte above 127
  // whose low bits spell a capital ('A' | 0x80 and so on) stays as it is.
  for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
    for (int value = 1; value < 256; ++value) {
      for (size_t at = 0; at < length; ++at) {
        std::string text(length, 'Q');
        text[at] = static_cast<char>(value);
        Copied lowered = Copy(text, true);
        ASSERT_EQ(lowered.text, Folded(text))
            << "length " << length << " byte " << value << " at " << at;
        ASSERT_TRUE(lowered.terminated);
        Copied plain = Copy(text, false);
        ASSERT_EQ(plain.text, text);
        ASSERT_TRUE(plain.terminated);
      }
    }
  }
}

TEST(CopyNameTest, NullTextAndShortMemoryGiveNull) {
  EXPECT_EQ(CopyName(nullptr, true), nullptr);
  EXPECT_EQ(CopyName(nullptr, false), nullptr);
  sefta::base::testhooks::FailNth(sefta::base::testhooks::Site::kAlloc, 1);
  EXPECT_EQ(CopyName("Colour", true), nullptr);
  Copied empty = Copy("", true);
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.terminated);
}

}  // namespace
