// The writer: the byte format, round trips and the failure paths.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>

#include "serial/writer.h"
#include "serial_helpers.h"
#include "support/message_capture.h"

using sefta::collection::ElemObj;
using sefta::collection::kElemBuffer;
using sefta::collection::kElemObjects;
using sefta::serial::iWriteElemObj;
using sefta::services::OutMemStream;

namespace serialtest {
namespace {

class WriterTest : public SerialTest {};

TEST_F(WriterTest, EmptyCollectionIsOneFalseByte) {
  Collection c;
  EXPECT_EQ(Serialize(c), Bytes{0});
}

TEST_F(WriterTest, InvalidParametersAndFrees) {
  MessageCapture capture;
  Collection c;
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(SeftaSerialize(nullptr, &buffer, &size), 1);
  EXPECT_EQ(SeftaSerialize(c, nullptr, &size), 1);
  EXPECT_EQ(SeftaSerialize(c, &buffer, nullptr), 1);
  EXPECT_EQ(capture.Count("SeftaSerialize Invalid Parameter NULL params"), 3u);

  EXPECT_EQ(SeftaFree(nullptr, 4), 1);
  EXPECT_TRUE(capture.Has("SeftaFree Invalid Parameter NULL params", 9, 5));
  capture.Clear();
  EXPECT_EQ(SeftaFreeW(nullptr), 0);
  EXPECT_TRUE(capture.texts().empty());
}

TEST_F(WriterTest, ObjectsElementLayout) {
  Collection c;
  AddProp(c, 1, "Alpha", 7);
  Bytes bytes = Serialize(c);
  ASSERT_GE(bytes.size(), 1u + 1 + 4 + 1 + 4);
  EXPECT_EQ(bytes[0], 0);  // not mixed
  EXPECT_EQ(bytes[1], kElemObjects);
  uint32_t length = GetU32(bytes, 2);
  EXPECT_GT(length, 0u);
  ASSERT_EQ(bytes.size(), 1u + 1 + 4 + length + 4);
  EXPECT_EQ(GetU32(bytes, 6 + length), 0u);  // the terminator
}

// Serialize, read back, serialize again: the same bytes, for properties,
// resource groups and appended buffers alike.
TEST_F(WriterTest, RoundTripIsByteExact) {
  Collection inner;
  AddProp(inner, 9, "Inner", 1);
  Bytes innerBytes = Serialize(inner);

  Collection c;
  AddProp(c, 1, "Alpha", 7);
  AddRes(c, 2, "Printer", "WS1", 3);
  AddRes(c, 3, "Printer", "WS2", 4, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
  AddRes(c, 4, "Printer", "WS3", 5, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
  ASSERT_EQ(SeftaAppend(c, HeapCopy(innerBytes), innerBytes.size(), 0), 0);
  Bytes first = Serialize(c);

  Collection back(nullptr);
  ASSERT_EQ(SeftaDeserialize(reinterpret_cast<char*>(first.data()),
                             first.size(), back.out()),
            0);
  EXPECT_EQ(Serialize(back), first);
  ASSERT_NE(Element(back, 1), nullptr);
  EXPECT_EQ(Element(back, 1)->count, 3);
}

// Empty slots leave no trace: elements at 0, 5 and 9 give the bytes of the
// same elements at 0, 1 and 2, and read back there.
TEST_F(WriterTest, EmptySlotsLeaveNoTrace) {
  auto addThree = [](ImpHandle c) {
    AddProp(c, 1, "P0", 0);
    AddProp(c, 2, "P5", 5);
    AddProp(c, 3, "P9", 9);
  };
  Collection dense;
  addThree(dense);
  Bytes expected = Serialize(dense);

  Collection sparse;
  addThree(sparse);
  ElemObj* e5 = Element(sparse, 1);
  ElemObj* e9 = Element(sparse, 2);
  ASSERT_TRUE(sparse.get()->elements.SetAt(nullptr, 1));
  ASSERT_TRUE(sparse.get()->elements.SetAt(nullptr, 2));
  ASSERT_TRUE(sparse.get()->elements.SetAt(e5, 5));
  ASSERT_TRUE(sparse.get()->elements.SetAt(e9, 9));
  ASSERT_EQ(Layout(sparse), (std::vector<std::string>{"0:P0", "5:P5", "9:P9"}));

  Bytes bytes = Serialize(sparse);
  EXPECT_EQ(bytes, expected);
  Collection back(nullptr);
  ASSERT_EQ(SeftaDeserialize(reinterpret_cast<char*>(bytes.data()),
                             bytes.size(), back.out()),
            0);
  EXPECT_EQ(Layout(back), (std::vector<std::string>{"0:P0", "1:P5", "2:P9"}));
}

TEST_F(WriterTest, AppendedBufferIsCarriedByteForByte) {
  // The content of an appended buffer is not looked at when it is written.
  Bytes blob = {0, 2, 0, 0, 0, 0, 0xAB, 0xCD};
  Collection c;
  ASSERT_EQ(SeftaAppend(c, HeapCopy(blob), blob.size(), 0), 0);
  Bytes expected = {1, kElemBuffer};
  PutU32(expected, blob.size());
  PutRun(expected, blob);
  EXPECT_EQ(Serialize(c), expected);
}

TEST_F(WriterTest, EmptiedElementIsKindTwoAndTerminator) {
  Collection source;
  AddProp(source, 1, "Moved", 1);
  Collection destination;
  ASSERT_EQ(SeftaAppendImp(destination, source, 0), 0);
  Bytes expected = {0, kElemObjects};
  PutU32(expected, 0);
  EXPECT_EQ(Serialize(source), expected);
}

// The second of three objects fails to serialize: the stream goes bad, the
// result is 5 and nothing is handed out; the collection is unchanged.
TEST_F(WriterTest, ObjectFailureInTheMiddleGivesFiveAndNoBuffer) {
  Collection c;
  AddRes(c, 1, "Group", "WS1", 1);
  AddRes(c, 2, "Group", "WS2", 1, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
  AddRes(c, 3, "Group", "WS3", 1, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
  AddProp(c, 4, "After", 1);
  ASSERT_EQ(Element(c, 0)->count, 3);
  Bytes before = Serialize(c);

  MessageCapture capture;
  void* buffer = reinterpret_cast<void*>(0x1);
  uint32_t size = 0;
  hooks::FailNth(hooks::Site::kObr, 2, "OBR_SerializeObject");
  EXPECT_EQ(SeftaSerialize(c, &buffer, &size), 5);
  EXPECT_EQ(buffer, reinterpret_cast<void*>(0x1)) << "nothing handed out";
  EXPECT_TRUE(capture.HasPrefix("Failed Object Serialization "));
  EXPECT_TRUE(capture.Has("iSeftaSerialize failed serialization", 9, 5));
  EXPECT_EQ(Serialize(c), before);
}

// The element writer on its own: after a failed object the first object
// stays written; what follows goes to a bad stream and leaves no trace.
TEST_F(WriterTest, FailedObjectKeepsTheFirstObject) {
  Collection c;
  AddRes(c, 1, "Group", "WS1", 1);
  AddRes(c, 2, "Group", "WS2", 1, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
  Bytes whole = Serialize(c);

  OutMemStream stream;
  hooks::FailNth(hooks::Site::kObr, 2, "OBR_SerializeObject");
  iWriteElemObj(stream, Element(c, 0));
  EXPECT_FALSE(stream.good());
  char* bytes = nullptr;
  uint32_t count = stream.str(bytes);
  Bytes written(bytes, bytes + count);
  OutMemStream::freestr(bytes);
  uint32_t firstLength = GetU32(whole, 2);
  Bytes expected(whole.begin() + 1, whole.begin() + 6 + firstLength);
  EXPECT_EQ(written, expected);
}

// Objects serialized again keep their texts; an edit that changes an
// object in place (a resource add that overrides a member's level) or
// replaces it shows in the next bytes all the same. After every step the
// collection, serialized three times between steps, gives the bytes of a
// collection that got the same calls and is serialized for the first time.
TEST_F(WriterTest, EditsAfterRepeatedSerializationsShowInTheBytes) {
  const std::function<void(ImpHandle)> steps[] = {
      [](ImpHandle c) {
        AddProp(c, 1, "Alpha", 7);
        AddRes(c, 2, "Printer", "WS1", 3);
        AddRes(c, 3, "Printer", "WS2", 4, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
      },
      [](ImpHandle c) {
        AddRes(c, 4, "Printer", "ws1", 9, SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME);
      },
      [](ImpHandle c) { AddProp(c, 5, "Alpha", 8, SEFTA_ADD_OVERRIDE); },
      [](ImpHandle c) {
        ASSERT_EQ(SeftaRemoveProp(c, 5, "Alpha", SEFTA_SEARCH_BY_NAME), 0);
        AddProp(c, 6, "Beta", 1);
      },
  };
  Collection kept;
  for (size_t done = 1; done <= std::size(steps); ++done) {
    SCOPED_TRACE(done);
    steps[done - 1](kept);
    Bytes first = Serialize(kept);
    Collection fresh;
    for (size_t i = 0; i < done; ++i) steps[i](fresh);
    EXPECT_EQ(first, Serialize(fresh));
    EXPECT_EQ(Serialize(kept), first);
    EXPECT_EQ(Serialize(kept), first);
  }
}

TEST_F(WriterTest, OutputAllocationFailureGivesTwo) {
  Collection c;
  AddProp(c, 1, "Alpha", 7);
  MessageCapture capture;
  void* buffer = nullptr;
  uint32_t size = 0;
  // The stream grows by MemRealloc; the caller's buffer is the first
  // MemAlloc.
  hooks::FailNth(hooks::Site::kAlloc, 1, "MemAlloc");
  EXPECT_EQ(SeftaSerialize(c, &buffer, &size), 2);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(capture.Has("iSeftaSerialize MEM ALLOC FAIL "));
}

}  // namespace
}  // namespace serialtest
