// OutStream::Extend and InStream::View: the memory streams hand out their
// own storage for writers and readers that work in place; every other
// stream says no and leaves the caller to write and read as usual.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/streams.h"
#include "platform/test_hooks.h"

namespace {

using sefta::testhooks::Site;

std::string Contents(OutMemStream& stream) {
  char* bytes = nullptr;
  uint32_t size = stream.str(bytes);
  std::string copy(bytes, size);
  OutMemStream::freestr(bytes);
  stream.release_str();
  return copy;
}

// A stream with no storage of its own to lend.
class CountingOut : public OutStream {
 public:
  size_t written = 0;

 protected:
  bool Put(const char*, size_t count) override {
    written += count;
    return true;
  }
};

class StreamInPlaceTest : public ::testing::Test {
 protected:
  void TearDown() override { sefta::testhooks::DisarmAll(); }
};

TEST_F(StreamInPlaceTest, ExtendedRoomSitsBetweenTheWritesAroundIt) {
  OutMemStream stream;
  stream << uint8_t{7};
  // Large enough to make the storage grow under the handed-out room.
  char* room = stream.Extend(1000);
  ASSERT_NE(room, nullptr);
  for (int i = 0; i < 1000; ++i) room[i] = static_cast<char>('a' + i % 26);
  stream.write("!", 1);
  ASSERT_TRUE(stream.good());
  std::string bytes = Contents(stream);
  ASSERT_EQ(bytes.size(), 1002u);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(bytes[1], 'a');
  EXPECT_EQ(bytes[1000], static_cast<char>('a' + 999 % 26));
  EXPECT_EQ(bytes[1001], '!');
}

TEST_F(StreamInPlaceTest, ExtendFailsLikeAWriteWould) {
  {
    // No memory for the growth: the stream fails and keeps what it had.
    OutMemStream stream;
    stream << uint8_t{1};
    sefta::testhooks::FailFrom(Site::kAlloc, 1);
    EXPECT_EQ(stream.Extend(4096), nullptr);
    sefta::testhooks::DisarmAll();
    EXPECT_FALSE(stream.good());
    EXPECT_EQ(stream.Extend(1), nullptr);
  }
  {
    // Once str has handed the storage out, nothing more is written.
    OutMemStream stream;
    stream << uint8_t{1};
    char* bytes = nullptr;
    ASSERT_EQ(stream.str(bytes), 1u);
    EXPECT_EQ(stream.Extend(1), nullptr);
    EXPECT_FALSE(stream.good());
    OutMemStream::freestr(bytes);
  }
}

TEST_F(StreamInPlaceTest, StreamWithoutStorageDeclinesAndStaysGood) {
  CountingOut stream;
  EXPECT_EQ(stream.Extend(16), nullptr);
  EXPECT_TRUE(stream.good());
  stream.write("abcd", 4);
  EXPECT_EQ(stream.written, 4u);
}

TEST_F(StreamInPlaceTest, ViewLendsTheNextBytesAndConsumesThem) {
  const char data[] = {1, 2, 3, 4, 5, 6};
  InMemStream stream(data, sizeof data);
  uint8_t first = 0;
  stream >> first;
  const char* view = stream.View(3);
  ASSERT_EQ(view, data + 1) << "the caller's own bytes, not a copy";
  EXPECT_EQ(stream.remaining(), 2u);

  // More than remains: nothing is consumed, and the stream stays good.
  EXPECT_EQ(stream.View(3), nullptr);
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(stream.remaining(), 2u);
  EXPECT_EQ(stream.View(2), data + 4);
  EXPECT_TRUE(stream.eof());

  // A failed stream lends nothing.
  InMemStream failed(data, sizeof data);
  failed.read(nullptr, 1);
  ASSERT_FALSE(failed.good());
  EXPECT_EQ(failed.View(1), nullptr);
}

}  // namespace
