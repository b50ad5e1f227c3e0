#include "services/streams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/test_hooks.h"

namespace {

using sefta::base::testhooks::Site;
using sefta::services::InMemStream;
using sefta::services::InStream;
using sefta::services::OutMemStream;
using sefta::services::OutStream;

// The bytes of an OutMemStream, taken with str and given back at once.
std::vector<unsigned char> Contents(OutMemStream& stream) {
  char* bytes = nullptr;
  uint32_t size = stream.str(bytes);
  std::vector<unsigned char> copy;
  if (bytes != nullptr) copy.assign(bytes, bytes + size);
  OutMemStream::freestr(bytes);
  stream.release_str();
  return copy;
}

// A heap copy of exactly the given bytes, so that AddressSanitizer catches
// any read past the end.
std::unique_ptr<char[]> ExactCopy(const std::vector<unsigned char>& bytes) {
  std::unique_ptr<char[]> copy(new char[bytes.size() > 0 ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

class StreamTest : public ::testing::Test {
 protected:
  void TearDown() override { sefta::base::testhooks::DisarmAll(); }
};

TEST_F(StreamTest, WritesOneByteValuesAndLittleEndianWords) {
  OutMemStream out;
  out << true << false << uint8_t{0xAB} << uint32_t{0x12345678}
      << uint32_t{0xFFFFFFFE};
  out.write("xyz", 3);
  out.write(nullptr, 0);  // nothing to append
  ASSERT_TRUE(out.good());

  const std::vector<unsigned char> expected = {0x01, 0x00, 0xAB, 0x78, 0x56,
                                               0x34, 0x12, 0xFE, 0xFF, 0xFF,
                                               0xFF, 'x',  'y',  'z'};
  EXPECT_EQ(expected, Contents(out));
}

TEST_F(StreamTest, ReadsBackWhatWasWrittenAndEndsExactlyAtTheLastByte) {
  const std::vector<unsigned char> bytes = {0x01, 0x00, 0xAB, 0x78, 0x56,
                                            0x34, 0x12, 'x',  'y',  'z'};
  auto buffer = ExactCopy(bytes);
  InMemStream in(buffer.get(), static_cast<uint32_t>(bytes.size()));

  bool flagTrue = false, flagFalse = true;
  uint8_t kind = 0;
  uint32_t word = 0;
  char raw[3] = {};
  in >> flagTrue >> flagFalse >> kind;
  EXPECT_EQ(7u, in.remaining());
  in >> word;
  EXPECT_FALSE(in.eof());
  in.read(raw, 2);
  EXPECT_FALSE(in.eof());
  in.read(raw + 2, 1);
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(0u, in.remaining());
  EXPECT_TRUE(in.good());  // eof is reached before any read fails

  EXPECT_TRUE(flagTrue);
  EXPECT_FALSE(flagFalse);
  EXPECT_EQ(0xAB, kind);
  EXPECT_EQ(0x12345678u, word);
  EXPECT_EQ("xyz", std::string(raw, 3));

  in >> kind;
  EXPECT_FALSE(in.good());
  EXPECT_EQ(0xAB, kind);
}

// Each read asks for more than the buffer holds: it fails, copies nothing,
// leaves the value alone and consumes nothing.
TEST_F(StreamTest, ReadPastTheEndFailsAndCopiesNothing) {
  enum class Op { kU8, kBool, kU32, kRaw };
  struct Case {
    const char* name;
    Op op;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"u8 of nothing", Op::kU8, {}},
      {"bool of nothing", Op::kBool, {}},
      {"u32 of 3 bytes", Op::kU32, {1, 2, 3}},
      {"u32 of nothing", Op::kU32, {}},
      {"8 raw of 7 bytes", Op::kRaw, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = ExactCopy(c.bytes);
    InMemStream in(buffer.get(), static_cast<uint32_t>(c.bytes.size()));
    uint8_t u8 = 0x5A;
    bool flag = true;
    uint32_t u32 = 0xDEADBEEF;
    char raw[8];
    std::memset(raw, '#', sizeof(raw));
    switch (c.op) {
      case Op::kU8:
        in >> u8;
        break;
      case Op::kBool:
        in >> flag;
        break;
      case Op::kU32:
        in >> u32;
        break;
      case Op::kRaw:
        in.read(raw, 8);
        break;
    }
    EXPECT_FALSE(in.good());
    EXPECT_EQ(0x5A, u8);
    EXPECT_TRUE(flag);
    EXPECT_EQ(0xDEADBEEFu, u32);
    EXPECT_EQ(std::string(8, '#'), std::string(raw, 8));
    EXPECT_EQ(c.bytes.size(), in.remaining());
    EXPECT_EQ(c.bytes.empty(), in.eof());
  }
}

TEST_F(StreamTest, ReadFailuresAreSticky) {
  const std::vector<unsigned char> bytes = {7, 8, 9};
  auto buffer = ExactCopy(bytes);
  InMemStream in(buffer.get(), 3);
  uint32_t word = 0;
  in >> word;  // too long: fails
  ASSERT_FALSE(in.good());

  uint8_t value = 0;
  char raw[1] = {0};
  in >> value;
  in.read(raw, 1);
  EXPECT_FALSE(in.good());
  EXPECT_EQ(0, value);  // the bytes are there, but a failed stream reads none
  EXPECT_EQ(0, raw[0]);
  EXPECT_EQ(3u, in.remaining());

  InMemStream marked(buffer.get(), 3);
  EXPECT_EQ(InStream::genericerr, marked.setbad(InStream::genericerr));
  marked >> value;
  EXPECT_FALSE(marked.good());
  EXPECT_EQ(0, value);
}

TEST_F(StreamTest, BoolReadRefusesBytesOtherThanZeroAndOne) {
  for (unsigned char byte : {0x02, 0x10, 0x80, 0xFF}) {
    const std::vector<unsigned char> bytes = {byte, 0x01};
    auto buffer = ExactCopy(bytes);
    InMemStream in(buffer.get(), 2);
    bool flag = false;
    in >> flag;
    EXPECT_FALSE(in.good()) << int(byte);
    EXPECT_FALSE(flag);
    in >> flag;  // sticky: the valid byte after it is not read
    EXPECT_FALSE(flag);
  }
}

TEST_F(StreamTest, NullArgumentsFailTheStreamInsteadOfCrashing) {
  InMemStream noBuffer(nullptr, 5);
  EXPECT_FALSE(noBuffer.good());
  EXPECT_EQ(0u, noBuffer.remaining());

  InMemStream empty(nullptr, 0);
  EXPECT_TRUE(empty.good());
  EXPECT_TRUE(empty.eof());

  const char byte = 1;
  InMemStream in(&byte, 1);
  in.read(nullptr, 0);
  EXPECT_TRUE(in.good());
  in.read(nullptr, 1);
  EXPECT_FALSE(in.good());

  OutMemStream out;
  out.write(nullptr, 4);
  EXPECT_FALSE(out.good());
}

TEST_F(StreamTest, WriteFailuresAreSticky) {
  OutMemStream out;
  out << uint8_t{1};
  EXPECT_EQ(OutStream::genericerror, out.setbad(OutStream::genericerror));
  EXPECT_FALSE(out.good());
  out << uint8_t{2} << true << uint32_t{3};
  out.write("abc", 3);
  EXPECT_FALSE(out.good());
  EXPECT_EQ(std::vector<unsigned char>{1}, Contents(out));

  // setbad with a code of 0 still makes the stream bad.
  OutMemStream zero;
  zero.setbad(0);
  EXPECT_FALSE(zero.good());
}

TEST_F(StreamTest, GrowsGeometricallyAndKeepsEveryByte) {
  OutMemStream out;
  std::string expected;
  for (uint32_t i = 0; i < 5000; ++i) {
    std::string chunk(i % 500, static_cast<char>('a' + i % 26));
    out.write(chunk.data(), static_cast<uint32_t>(chunk.size()));
    out << uint32_t{i};
    expected += chunk;
    for (int b = 0; b < 4; ++b)
      expected += static_cast<char>((i >> (8 * b)) & 0xFF);
  }
  ASSERT_TRUE(out.good());
  std::vector<unsigned char> bytes = Contents(out);
  ASSERT_EQ(expected.size(), bytes.size());
  EXPECT_EQ(0, std::memcmp(expected.data(), bytes.data(), bytes.size()));
}

TEST_F(StreamTest, EmptyStreamHandsOutAValidEmptyBuffer) {
  OutMemStream out;
  char* bytes = nullptr;
  EXPECT_EQ(0u, out.str(bytes));
  EXPECT_NE(nullptr, bytes);
  OutMemStream::freestr(bytes);
  EXPECT_EQ(nullptr, bytes);
  EXPECT_EQ(0, out.release_str());

  OutMemStream::freestr(bytes);  // null is accepted
}

TEST_F(StreamTest, StrHandsTheBytesOverUntilFreestr) {
  OutMemStream out;
  out << uint32_t{0x01020304};
  char* first = nullptr;
  char* second = nullptr;
  ASSERT_EQ(4u, out.str(first));
  ASSERT_EQ(4u, out.str(second));
  EXPECT_EQ(first, second);

  // The handed-out bytes are the caller's now: further writes fail rather
  // than move them.
  out << uint8_t{5};
  EXPECT_FALSE(out.good());
  EXPECT_EQ(0x04, first[0]);
  OutMemStream::freestr(first);
  out.release_str();
  // The stream does not free the bytes again when it is destroyed (the
  // sanitizer build would report a double free).
}

TEST_F(StreamTest, DestroyingAStreamReleasesWhatItHolds) {
  // The leak checker of the sanitizer build holds this test.
  OutMemStream out;
  for (int i = 0; i < 1000; ++i) out << uint32_t(i);
  EXPECT_TRUE(out.good());
}

TEST_F(StreamTest, FailedGrowthMakesTheStreamBadAndKeepsEarlierBytes) {
  OutMemStream out;
  sefta::base::testhooks::FailNth(Site::kAlloc, 1);
  out << uint8_t{1};
  EXPECT_FALSE(out.good());
  sefta::base::testhooks::DisarmAll();
  out << uint8_t{2};
  EXPECT_FALSE(out.good());

  // Arm a failure before every byte: the first write that needs more
  // storage fails, and the bytes before it stay as they were.
  OutMemStream growing;
  growing << uint8_t{0};
  std::vector<unsigned char> written = {0};
  for (int i = 0; i < 100000 && growing.good(); ++i) {
    sefta::base::testhooks::FailNth(Site::kAlloc, 1);
    growing << static_cast<uint8_t>(i);
    sefta::base::testhooks::DisarmAll();
    if (growing.good()) written.push_back(static_cast<uint8_t>(i));
  }
  EXPECT_FALSE(growing.good());
  EXPECT_GT(written.size(), 1u);
  EXPECT_EQ(written, Contents(growing));
}

}  // namespace
