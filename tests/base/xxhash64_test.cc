// The hash against values of the reference implementation (libxxhash 0.8,
// XXH64 with seed 0), for inputs around every branch of the algorithm
// (under 4, 8 and 32 bytes, whole stripes and a tail), and the same value
// however the input is split between updates.
#include "base/xxhash64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using sefta::base::Xxh64;

std::string Repeated256(size_t times, const std::string& tail) {
  std::string bytes;
  for (size_t t = 0; t < times; ++t) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  }
  return bytes + tail;
}

TEST(Xxh64Test, MatchesTheReferenceImplementation) {
  const struct {
    std::string input;
    uint64_t hash;
  } cases[] = {
      {"", 0xEF46DB3751D8E999u},
      {"a", 0xD24EC4F1A98C6E5Bu},
      {"abc", 0x44BC2CF5AD770999u},
      {"message digest", 0x066ED728FCEEB3BEu},
      {"abcdefghijklmnopqrstuvwxyz", 0xCFE1F278FA89835Cu},
      {"0123456789012345678901234567890", 0x8B80DA128591B789u},
      {Repeated256(4, "xyz"), 0xE146CB31B65BC21Au},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Xxh64::Of(c.input.data(), c.input.size()), c.hash);
  }
}

TEST(Xxh64Test, SplittingTheInputChangesNothing) {
  const std::string input = Repeated256(4, "xyz");
  const uint64_t whole = Xxh64::Of(input.data(), input.size());
  for (size_t first = 0; first <= 100; ++first) {
    for (size_t second : {size_t{0}, size_t{1}, size_t{7}, size_t{31},
                          size_t{32}, size_t{33}, size_t{64}}) {
      Xxh64 hash;
      hash.Update(input.data(), first);
      hash.Update(input.data() + first, second);
      EXPECT_EQ(hash.Digest(), Xxh64::Of(input.data(), first + second));
      hash.Update(input.data() + first + second,
                  input.size() - first - second);
      ASSERT_EQ(hash.Digest(), whole) << first << "+" << second;
    }
  }
}

}  // namespace
