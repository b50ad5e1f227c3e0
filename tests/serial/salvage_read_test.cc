// SeftaDeserializeSalvage: a read that keeps what came before a fault and
// says where the fault lies and why, for every kind of fault the reader
// meets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial_helpers.h"

namespace serialtest {
namespace {

using ::testing::HasSubstr;

// Where the framing of a serialized collection puts each piece: per
// element its kind byte, the length of each object and the closing 0.
struct Frame {
  size_t kind = 0;
  std::vector<size_t> lengths;  // offset of each object's u32 length
  size_t closing = 0;           // offset of the u32 0 that ends it
};

uint32_t U32At(const Bytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Our writer's bytes: objects elements only.
std::vector<Frame> Frames(const Bytes& bytes) {
  std::vector<Frame> frames;
  size_t at = 1;
  while (at < bytes.size()) {
    Frame frame;
    frame.kind = at++;
    for (uint32_t length = U32At(bytes, at); length != 0;
         length = U32At(bytes, at)) {
      frame.lengths.push_back(at);
      at += 4 + length;
    }
    frame.closing = at;
    at += 4;
    frames.push_back(frame);
  }
  return frames;
}

class SalvageReadTest : public SerialTest {
 protected:
  // The property Alpha, the resource group Printer (WS1, WS2), the
  // property Beta: three elements, four objects.
  static Bytes Sample() {
    Collection c;
    AddProp(c, 1, "Alpha", 1);
    AddRes(c, 10, "Printer", "WS1", 1);
    AddRes(c, 11, "Printer", "WS2", 2, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
    AddProp(c, 2, "Beta", 2);
    return Serialize(c);
  }
};

struct Fault {
  const char* what;
  // Damages the sample, given its frames.
  Bytes (*damage)(Bytes bytes, const std::vector<Frame>& frames);
  // Where the read is expected to stop: offset, element, object, objects
  // kept, a part of the cause.
  size_t (*offset)(const std::vector<Frame>& frames);
  uint32_t element;
  uint32_t object;
  uint32_t objects;
  const char* cause;
};

const Fault kFaults[] = {
    {"cut inside the second member of the group",
     [](Bytes b, const std::vector<Frame>& f) {
       b.resize(f[1].lengths[1] + 4 + 3);
       return b;
     },
     [](const std::vector<Frame>& f) { return f[1].lengths[1]; }, 1, 1, 2,
     "goes beyond the end"},
    {"cut inside a length",
     [](Bytes b, const std::vector<Frame>& f) {
       b.resize(f[1].lengths[1] + 2);
       return b;
     },
     [](const std::vector<Frame>& f) { return f[1].lengths[1]; }, 1, 1, 2,
     "before the length of its next object or its closing 0"},
    {"bad kind byte in the middle",
     [](Bytes b, const std::vector<Frame>& f) {
       b[f[2].kind] = 7;
       return b;
     },
     [](const std::vector<Frame>& f) { return f[2].kind; }, 2, 0, 3,
     "unknown kind 7"},
    {"object bytes that do not rebuild",
     [](Bytes b, const std::vector<Frame>& f) {
       for (size_t i = f[2].lengths[0] + 4; i < f[2].closing; ++i) b[i] = 0xFF;
       return b;
     },
     [](const std::vector<Frame>& f) { return f[2].lengths[0]; }, 2, 0, 3,
     "does not rebuild"},
    {"no closing length",
     [](Bytes b, const std::vector<Frame>& f) {
       b.resize(f[2].closing + 1);
       return b;
     },
     [](const std::vector<Frame>& f) { return f[2].closing; }, 2, 1, 4,
     "before the length of its next object or its closing 0"},
    {"a bad mixed flag",
     [](Bytes b, const std::vector<Frame>&) {
       b[0] = 5;
       return b;
     },
     [](const std::vector<Frame>&) { return size_t{0}; }, 0, 0, 0,
     "the mixed flag"},
    {"an appended buffer of size 0 after the sample",
     [](Bytes b, const std::vector<Frame>&) {
       b.insert(b.end(), {1, 0, 0, 0, 0});
       return b;
     },
     [](const std::vector<Frame>& f) { return f[2].closing + 4 + 1; }, 3, 0, 4,
     "an appended buffer of size 0"},
};

TEST_F(SalvageReadTest, KeepsWhatCameBeforeEachFaultAndSaysWhereItIs) {
  const Bytes sample = Sample();
  const std::vector<Frame> frames = Frames(sample);
  ASSERT_EQ(frames.size(), 3u);
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.what);
    const Bytes bytes = fault.damage(sample, frames);
    auto copy = Exact(bytes, bytes.size());
    Collection read;
    SeftaReadStop stop{};
    EXPECT_EQ(SeftaDeserializeSalvage(copy.get(),
                                      static_cast<uint32_t>(bytes.size()),
                                      read.out(), &stop),
              SEFTA_STREAM_FAILURE);
    ASSERT_NE(read.get(), nullptr);
    EXPECT_EQ(stop.whole, 0);
    EXPECT_EQ(stop.offset, fault.offset(frames));
    EXPECT_EQ(stop.element, fault.element);
    EXPECT_EQ(stop.object, fault.object);
    EXPECT_EQ(stop.objects, fault.objects);
    EXPECT_THAT(std::string(stop.cause), HasSubstr(fault.cause));
    EXPECT_STREQ(stop.fault, "");
    uint32_t count = 0;
    ASSERT_EQ(SeftaGetNumOfProp(read, &count), SEFTA_OK);
    EXPECT_EQ(count, fault.objects);
    // What was kept is found as in a whole read: the group keeps the
    // member read before the fault and not the one after it.
    char* name = const_cast<char*>("Printer");
    int32_t level = 0;
    if (fault.objects >= 2) {
      EXPECT_EQ(SeftaFindRes(read, &name, nullptr, "ws1", &level,
                             SEFTA_SEARCH_BY_NAME),
                SEFTA_OK);
    }
    if (fault.objects == 2) {
      EXPECT_EQ(SeftaFindRes(read, &name, nullptr, "WS2", &level,
                             SEFTA_SEARCH_BY_NAME),
                SEFTA_NOT_FOUND);
    }
    // The plain read refuses the same bytes whole.
    Collection plain;
    EXPECT_EQ(SeftaDeserialize(copy.get(), static_cast<uint32_t>(bytes.size()),
                               plain.out()),
              SEFTA_STREAM_FAILURE);
    EXPECT_EQ(plain.get(), nullptr);
  }
}

TEST_F(SalvageReadTest, WholeBytesReadAsSeftaDeserializeReadsThem) {
  const Bytes sample = Sample();
  auto copy = Exact(sample, sample.size());
  Collection read;
  SeftaReadStop stop{};
  ASSERT_EQ(SeftaDeserializeSalvage(copy.get(),
                                    static_cast<uint32_t>(sample.size()),
                                    read.out(), &stop),
            SEFTA_OK);
  EXPECT_EQ(stop.whole, 1);
  EXPECT_EQ(stop.objects, 4u);
  EXPECT_STREQ(stop.cause, "");
  EXPECT_EQ(Serialize(read), sample);

  // None or one byte is an empty collection.
  for (uint32_t size : {0u, 1u}) {
    Collection empty;
    ASSERT_EQ(SeftaDeserializeSalvage(size == 0 ? nullptr : copy.get(), size,
                                      empty.out(), &stop),
              SEFTA_OK);
    EXPECT_EQ(stop.whole, 1);
    uint32_t count = 7;
    ASSERT_EQ(SeftaGetNumOfProp(empty, &count), SEFTA_OK);
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(SalvageReadTest, RefusesMissingArguments) {
  ImpHandle out = nullptr;
  SeftaReadStop stop{};
  char byte = 0;
  EXPECT_EQ(SeftaDeserializeSalvage(&byte, 1, nullptr, &stop),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaDeserializeSalvage(&byte, 1, &out, nullptr),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(SeftaDeserializeSalvage(nullptr, 4, &out, &stop),
            SEFTA_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace serialtest
