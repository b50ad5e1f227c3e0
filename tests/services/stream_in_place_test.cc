// OutStream::Extend and InStream::View: the memory streams hand out their
// own storage for writers and readers that work in place; every other
// stream says no and leaves the caller to write and read as usual.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "services/streams.h"
#include "base/test_hooks.h"

namespace {

using sefta::base::testhooks::Site;
using sefta::services::InMemStream;
using sefta::services::InStream;
using sefta::services::OutMemStream;
using sefta::services::OutStream;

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
  void TearDown() override { sefta::base::testhooks::DisarmAll(); }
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
    sefta::base::testhooks::FailFrom(Site::kAlloc, 1);
    EXPECT_EQ(stream.Extend(4096), nullptr);
    sefta::base::testhooks::DisarmAll();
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

// Reserve lends room without appending it; Commit appends what was used.
// Bytes in the room survive a larger Reserve that moves the storage, and a
// Reserve that cannot be had leaves the stream good, for the writer to
// decide.
TEST_F(StreamInPlaceTest, ReservedRoomIsKeptUntilCommittedAndSurvivesGrowth) {
  OutMemStream stream;
  stream << uint8_t{7};
  bool failed = true;
  char* room = stream.Reserve(10, &failed);
  ASSERT_NE(room, nullptr);
  EXPECT_FALSE(failed);
  std::memcpy(room, "abcdefghij", 10);
  // Far beyond the first storage: the block moves, the ten bytes with it.
  room = stream.Reserve(5000, &failed);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(std::string(room, 10), "abcdefghij");
  room[10] = '!';
  stream.Commit(11);
  stream << uint8_t{8};
  ASSERT_TRUE(stream.good());
  EXPECT_EQ(Contents(stream), std::string("\x07" "abcdefghij!" "\x08"));

  {
    // Uncommitted room is not part of the bytes.
    OutMemStream quiet;
    char* unused = quiet.Reserve(64, &failed);
    ASSERT_NE(unused, nullptr);
    unused[0] = 'x';
    quiet << uint8_t{1};
    EXPECT_EQ(Contents(quiet), std::string("\x01"));
  }
  {
    OutMemStream starved;
    starved << uint8_t{1};
    sefta::base::testhooks::FailFrom(Site::kAlloc, 1);
    EXPECT_EQ(starved.Reserve(4096, &failed), nullptr);
    sefta::base::testhooks::DisarmAll();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(starved.good());
    EXPECT_EQ(Contents(starved), std::string("\x01"));
  }
  {
    // Handed out: no room any more.
    OutMemStream handed;
    char* bytes = nullptr;
    handed.str(bytes);
    EXPECT_EQ(handed.Reserve(1, &failed), nullptr);
    EXPECT_TRUE(failed);
    OutMemStream::freestr(bytes);
  }
  CountingOut plain;
  EXPECT_EQ(plain.Reserve(16, &failed), nullptr);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(plain.good());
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
