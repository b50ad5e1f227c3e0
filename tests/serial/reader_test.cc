// The reader: what it builds, the caches it fills, and how it refuses
// malformed or hostile input.
#include <gtest/gtest.h>

#include "collection/lookup.h"
#include "serial/reader.h"
#include "serial_helpers.h"
#include "support/message_capture.h"

using sefta::collection::ElemObj;
using sefta::collection::iFindObjectIdx;
using sefta::collection::kElemBuffer;
using sefta::collection::kElemObjects;
using sefta::collection::kMaxElementHandles;
using sefta::collection::kNoSlot;
using sefta::collection::kSearchByName;

namespace serialtest {
namespace {

class ReaderTest : public SerialTest {
 protected:
  // A property "Alpha" and a group of two resources "Printer".
  static void AddAlphaAndPrinters(ImpHandle c) {
    AddProp(c, 1, "Alpha", 1);
    AddRes(c, 10, "Printer", "WS1", 1);
    AddRes(c, 11, "Printer", "WS2", 2, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
  }
  // Those, then a buffer of a collection holding the property "Inner".
  static void AddAlphaPrintersAndBuffer(ImpHandle c) {
    Collection inner;
    AddProp(inner, 5, "Inner", 5);
    Bytes innerBytes = Serialize(inner);
    AddAlphaAndPrinters(c);
    ASSERT_EQ(SeftaAppend(c, HeapCopy(innerBytes), innerBytes.size(), 0), 0);
  }

  // A collection of two properties and a resource group, serialized.
  Bytes Sample() {
    Collection c;
    AddAlphaAndPrinters(c);
    AddProp(c, 2, "Beta", 2);
    return Serialize(c);
  }

  static SeftaStatus Read(const Bytes& bytes, ImpHandle* out) {
    auto copy = Exact(bytes, bytes.size());
    return SeftaDeserialize(copy.get(), static_cast<uint32_t>(bytes.size()),
                            out);
  }
  // Reads the first `size` bytes; only they exist in the copy read.
  static SeftaStatus ReadInto(const Bytes& bytes, size_t size,
                              ImpHandle handle) {
    auto copy = Exact(bytes, size);
    return SeftaDeserializeEx(copy.get(), static_cast<uint32_t>(size), handle,
                              0);
  }
};

TEST_F(ReaderTest, OneByteGivesAnEmptyCollection) {
  for (uint8_t flag : {0, 1}) {
    Bytes bytes = {flag};
    Collection c(nullptr);
    ASSERT_EQ(Read(bytes, c.out()), 0);
    ASSERT_NE(c.get(), nullptr);
    EXPECT_EQ(c.get()->elements.count(), 0u);
    EXPECT_EQ(c.get()->mixed, flag);
  }
}

TEST_F(ReaderTest, InvalidParameters) {
  MessageCapture capture;
  Bytes bytes = {0};
  EXPECT_EQ(SeftaDeserialize(reinterpret_cast<char*>(bytes.data()), 1,
                             nullptr),
            1);
  EXPECT_TRUE(capture.Has("SeftaDeserialize Invalid Parameter", 9, 5));
  Collection c;
  EXPECT_EQ(SeftaDeserializeEx(nullptr, 1, c, 0), 1);
  EXPECT_EQ(SeftaDeserializeEx(reinterpret_cast<char*>(bytes.data()), 1,
                               nullptr, 0),
            1);
  EXPECT_EQ(capture.Count("SeftaDeserializeEx Invalid Parameter"), 2u);
  ImpHandle out = reinterpret_cast<ImpHandle>(0x1);
  EXPECT_EQ(SeftaDeserialize(nullptr, 1, &out), 1);
  EXPECT_EQ(out, nullptr) << "the new collection is deleted again";
}

// Malformed input: every case gives 5 with its message, the new collection
// is deleted and nothing leaks (the fixture counts objects).
TEST_F(ReaderTest, MalformedInputGivesFive) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  Bytes fourGiB = {0, kElemBuffer};
  PutU32(fourGiB, 0xFFFFFFFF);
  fourGiB.resize(20, 0x55);
  Bytes hugeObject = {0, kElemObjects};
  PutU32(hugeObject, 0xFFFFFFFF);
  hugeObject.resize(20, 0x55);
  Bytes emptyBuffer = {0, kElemBuffer};
  PutU32(emptyBuffer, 0);
  Bytes shortBuffer = {0, kElemBuffer};
  PutU32(shortBuffer, 3);
  shortBuffer.insert(shortBuffer.end(), {1, 2});
  Bytes garbageObject = {0, kElemObjects};
  PutU32(garbageObject, 5);
  garbageObject.insert(garbageObject.end(), {'n', 'o', 'p', 'e', '!'});
  PutU32(garbageObject, 0);

  const Case cases[] = {
      {"no bytes", {}, "iSeftaDeSerialize failed serialization"},
      {"flag byte neither 0 nor 1", {2}, "iSeftaDeSerialize failed serialization"},
      {"unknown kind", {0, 3}, "Deserialize Invalid type "},
      {"kind 0", {0, 0}, "Deserialize Invalid type "},
      {"buffer of size 0", emptyBuffer, "Failed"},
      {"buffer longer than the input", shortBuffer, "Failed"},
      {"4 GiB buffer in 20 bytes", fourGiB, "Failed"},
      {"4 GiB object in 20 bytes", hugeObject, "Deserialize Stream Error"},
      {"object the repository refuses", garbageObject, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageCapture capture;
    Bytes bytes = c.bytes;
    ImpHandle out = reinterpret_cast<ImpHandle>(0x1);
    EXPECT_EQ(Read(bytes, &out), 5);
    EXPECT_EQ(out, nullptr);
    if (c.message != nullptr) {
      EXPECT_TRUE(capture.Has(c.message, 9, 5));
    }
    EXPECT_TRUE(capture.Has("iSeftaDeSerialize failed serialization"));
    EXPECT_TRUE(capture.Has("SeftaDesrializeEx Failed Serialization 5"));
    // A length is checked against the input before anything is allocated.
    EXPECT_FALSE(capture.Has("iReadElemObj MEM ALLOC FAIL"));
  }
  MessageCapture capture;
  Bytes bytes = garbageObject;
  ImpHandle out = nullptr;
  EXPECT_EQ(Read(bytes, &out), 5);
  EXPECT_TRUE(capture.HasPrefix("Failed Deserialization "));
}

// The 4 GiB size is refused before any allocation: with every allocation
// failing from the element record on, the message is still the size check's.
TEST_F(ReaderTest, HugeLengthIsRefusedWithoutAllocating) {
  Bytes bytes = {0, kElemBuffer};
  PutU32(bytes, 0xFFFFFFFF);
  bytes.resize(20, 0);
  Collection c;
  MessageCapture capture;
  hooks::FailFrom(hooks::Site::kAlloc, 2);  // the record still gets memory
  EXPECT_EQ(ReadInto(bytes, bytes.size(), c), 5);
  hooks::DisarmAll();
  EXPECT_TRUE(capture.Has("Failed"));
  EXPECT_FALSE(capture.Has("iReadElemObj MEM ALLOC FAIL"));
}

// An objects element without objects (what the writer makes of an emptied
// element) is skipped; the element after it takes position 0.
TEST_F(ReaderTest, EmptyObjectsElementIsSkipped) {
  Bytes one = Sample();
  Bytes bytes = {0, kElemObjects};
  PutU32(bytes, 0);
  bytes.insert(bytes.end(), one.begin() + 1, one.end());
  Collection c(nullptr);
  ASSERT_EQ(Read(bytes, c.out()), 0);
  EXPECT_EQ(Layout(c), (std::vector<std::string>{"0:Alpha", "1:Printer", "2:Beta"}));
  EXPECT_EQ(Serialize(c), one);
}

// A freshly read collection answers from its caches: with every wrapper
// call failing, a scan could find nothing, yet the lookups succeed.
TEST_F(ReaderTest, CachesAreFilledOnRead) {
  Bytes bytes = Sample();
  Collection c(nullptr);
  ASSERT_EQ(Read(bytes, c.out()), 0);
  EXPECT_EQ(c.get()->optimizer, 1);
  EXPECT_EQ(c.get()->mixed, 0);
  EXPECT_EQ(c.get()->nameCache->GetItemsCount(), 3u);
  EXPECT_EQ(c.get()->idCache->GetItemsCount(), 1u) << "resources only";

  MessageCapture capture;
  hooks::FailFrom(hooks::Site::kWrapper, 1);
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObjectById(c, 10, &object, 0), 0);
  EXPECT_EQ(object, Element(c, 1)->objects[0]);
  uint32_t slot = kNoSlot;
  EXPECT_EQ(iFindObjectIdx(c, 0, "beta", &slot, kSearchByName), 0);
  EXPECT_EQ(slot, 2u);
  hooks::DisarmAll();
  EXPECT_FALSE(capture.Has("iFindObjectIdx error mixed data "));
}

TEST_F(ReaderTest, MixedInputFillsNoCache) {
  Bytes inner = Sample();
  Collection c;
  AddProp(c, 1, "Outer", 1);
  ASSERT_EQ(SeftaAppend(c, HeapCopy(inner), inner.size(), 0), 0);
  Bytes bytes = Serialize(c);

  Collection back(nullptr);
  ASSERT_EQ(Read(bytes, back.out()), 0);
  EXPECT_EQ(back.get()->mixed, 1);
  EXPECT_EQ(back.get()->nameCache->GetItemsCount(), 0u);
  EXPECT_EQ(back.get()->idCache->GetItemsCount(), 0u);
  ElemObj* buffer = Element(back, 1);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->kind, kElemBuffer);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(buffer->data),
                  static_cast<uint8_t*>(buffer->data) + buffer->size),
            inner);
  MessageCapture capture;
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObject(back, "Outer", &object, 0), 0);
  EXPECT_TRUE(capture.Has("iFindObjectIdx error mixed data "));
}

// A buffer element in input whose flag says "not mixed" is kept as it came
// and gets no cache entry; the objects elements around it still do.
TEST_F(ReaderTest, BufferInUnmixedInputIsKeptWithoutEntry) {
  Bytes inner = {0};
  Collection c;
  AddProp(c, 1, "Before", 1);
  ASSERT_EQ(SeftaAppend(c, HeapCopy(inner), inner.size(), 0), 0);
  AddProp(c, 2, "After", 2);
  Bytes bytes = Serialize(c);
  bytes[0] = 0;  // the flag as a careless writer might leave it

  Collection back(nullptr);
  ASSERT_EQ(Read(bytes, back.out()), 0);
  EXPECT_EQ(back.get()->mixed, 0);
  EXPECT_EQ(back.get()->optimizer, 1);
  EXPECT_EQ(back.get()->nameCache->GetItemsCount(), 2u);
  EXPECT_EQ(Element(back, 1)->kind, kElemBuffer);
  EXPECT_EQ(Serialize(back), bytes);
}

// The second name entry is refused: the caches go off for good, the third
// element gets no entry, and the read still succeeds with every element.
TEST_F(ReaderTest, RefusedCacheEntrySwitchesTheCachesOff) {
  Collection source;
  AddProp(source, 1, "One", 1);
  AddProp(source, 2, "Two", 2);
  AddProp(source, 3, "Three", 3);
  Bytes bytes = Serialize(source);

  Collection c;
  MessageCapture capture;
  hooks::FailNth(hooks::Site::kCacheInsert, 2);
  ASSERT_EQ(ReadInto(bytes, bytes.size(), c), 0);
  EXPECT_TRUE(capture.HasPrefix("iSeftaDeSerialize Failed Add on name cache res=<"));
  EXPECT_EQ(c.get()->optimizer, 0);
  EXPECT_EQ(c.get()->nameCache->GetItemsCount(), 1u);
  EXPECT_EQ(c.get()->elements.count(), 3u);
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObject(c, "Three", &object, 0), 0) << "found by a scan";
}

// A repository failure in the cache step does not leave the library; the
// caches go off and the element is kept.
TEST_F(ReaderTest, WrapperFailureInTheCacheStepIsContained) {
  Bytes bytes = Sample();
  for (const char* member : {"Attach", "IsA", "GetItemPtr", "GetItem"}) {
    SCOPED_TRACE(member);
    Collection c;
    MessageCapture capture;
    hooks::FailNth(hooks::Site::kWrapper, 1, member);
    ASSERT_EQ(ReadInto(bytes, bytes.size(), c), 0);
    hooks::DisarmAll();
    EXPECT_EQ(c.get()->optimizer, 0);
    EXPECT_EQ(c.get()->elements.count(), 3u);
    EXPECT_TRUE(capture.HasPrefix("iSeftaDeSerialize OBR Error "));
  }
}

// Every cut of a real buffer: a cut at an element's end reads the elements
// before it (status 0); any other cut gives 5 and keeps, in the caller's
// collection, the elements completed before it.
TEST_F(ReaderTest, EveryTruncationPoint) {
  Collection source;
  ASSERT_NO_FATAL_FAILURE(AddAlphaPrintersAndBuffer(source));
  AddProp(source, 2, "Beta", 2);
  Bytes bytes = Serialize(source);
  std::vector<size_t> ends = ElementEnds(bytes);
  ASSERT_EQ(ends.size(), 4u);
  ASSERT_EQ(ends.back(), bytes.size());

  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= cut) ++complete;
    bool atBoundary = cut == 1 || (complete > 0 && ends[complete - 1] == cut);
    Collection c;
    EXPECT_EQ(ReadInto(bytes, cut, c), atBoundary ? 0 : 5);
    EXPECT_EQ(c.get()->elements.count(), complete);
  }
}

TEST_F(ReaderTest, DeserializeExKeepsWhatTheCollectionHeld) {
  Collection c;
  AddProp(c, 1, "Held", 1);
  Collection other;
  AddProp(other, 2, "Read", 2);
  Bytes bytes = Serialize(other);
  ASSERT_EQ(ReadInto(bytes, bytes.size(), c), 0);
  EXPECT_EQ(Layout(c), (std::vector<std::string>{"0:Held", "1:Read"}));
}

// A mixed collection made no cache entries for what was added to it. Read
// into with a flag that makes it unmixed, its lookups must still find those
// objects: the caches are off.
TEST_F(ReaderTest, ReadThatUnmixesACollectionSwitchesItsCachesOff) {
  Collection other;
  AddProp(other, 2, "Read", 2);
  Bytes bytes = Serialize(other);
  Bytes empty = {0};

  Collection c;
  AddProp(c, 1, "Before", 1);
  ASSERT_EQ(SeftaAppend(c, HeapCopy(empty), 1, 0), 0);
  AddProp(c, 3, "WhileMixed", 3);
  ASSERT_EQ(ReadInto(bytes, bytes.size(), c), 0);
  EXPECT_EQ(c.get()->mixed, 0);
  EXPECT_EQ(c.get()->optimizer, 0);
  for (const char* name : {"Before", "WhileMixed", "Read"}) {
    void* object = nullptr;
    EXPECT_EQ(SeftaFindObject(c, name, &object, 0), 0) << name;
  }
}

// A rebuilt object that the repository refuses in the middle of an element
// discards the element with the objects rebuilt into it.
TEST_F(ReaderTest, RefusedObjectDiscardsItsElement) {
  Collection source;
  AddProp(source, 1, "Before", 1);
  AddRes(source, 10, "Group", "WS1", 1);
  AddRes(source, 11, "Group", "WS2", 1, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
  AddRes(source, 12, "Group", "WS3", 1, SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME);
  Bytes bytes = Serialize(source);

  Collection c;
  MessageCapture capture;
  hooks::FailNth(hooks::Site::kObr, 3, "OBR_DeSerializeObject");
  EXPECT_EQ(ReadInto(bytes, bytes.size(), c), 5);
  EXPECT_TRUE(capture.HasPrefix("Failed Deserialization "));
  EXPECT_EQ(Layout(c), (std::vector<std::string>{"0:Before"}));
}

// An element holds at most 65 532 objects; input with one more is refused
// and every object already rebuilt is released.
TEST_F(ReaderTest, TooManyObjectsInOneElement) {
  Collection one;
  AddProp(one, 1, "Same", 1);
  Bytes text = ObjectText(Serialize(one));
  Bytes bytes = {0, kElemObjects};
  for (uint32_t i = 0; i < uint32_t{kMaxElementHandles} + 1; ++i) {
    PutU32(bytes, text.size());
    PutRun(bytes, text);
  }
  PutU32(bytes, 0);
  MessageCapture capture;
  Collection c(nullptr);
  EXPECT_EQ(Read(bytes, c.out()), 5);
  EXPECT_EQ(c.get(), nullptr);
  EXPECT_TRUE(capture.Has("iReadElemObj more than 65532 objects in one element"));
}

// Memory fails at each allocation in turn: the read either succeeds with
// every element or gives 5; nothing leaks either way.
TEST_F(ReaderTest, EveryAllocationFailure) {
  Collection source;
  ASSERT_NO_FATAL_FAILURE(AddAlphaPrintersAndBuffer(source));
  Bytes bytes = Serialize(source);

  // Once the n-th allocation lies beyond the read, every read succeeds.
  constexpr int kEnough = 10;
  int inARow = 0;
  for (uint32_t n = 1; n <= 5000 && inARow < kEnough; ++n) {
    SCOPED_TRACE(n);
    ImpHandle out = nullptr;
    hooks::FailNth(hooks::Site::kAlloc, n);
    SeftaStatus status = Read(bytes, &out);
    hooks::DisarmAll();
    ASSERT_TRUE(status == 0 || status == 5) << status;
    if (status == 0) {
      ++inARow;
      EXPECT_EQ(Serialize(out), bytes);
      SeftaImpDeleteImpHandle(out);
    } else {
      inARow = 0;
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(inARow, kEnough);
}

// An object rebuilt for an element that cannot take it (no memory for the
// handle array) is released even when the wrapper that releases it fails:
// each allocation fails in turn while the first wrapper call fails too.
TEST_F(ReaderTest, ObjectNoElementTookIsReleasedWhenItsWrapperFails) {
  Bytes bytes = Sample();
  for (uint32_t n = 1; n <= 200; ++n) {
    SCOPED_TRACE(n);
    ImpHandle out = nullptr;
    hooks::FailNth(hooks::Site::kAlloc, n);
    hooks::FailNth(hooks::Site::kWrapper, 1, "Attach");
    SeftaStatus status = Read(bytes, &out);
    hooks::DisarmAll();
    ASSERT_TRUE(status == 0 || status == 5) << status;
    if (out != nullptr) SeftaImpDeleteImpHandle(out);
    ASSERT_EQ(Live(), 0) << "a rebuilt object was not released";
  }
}

TEST_F(ReaderTest, FlagsOfDeserializeExHaveNoEffect) {
  Collection c;
  AddProp(c, 1, "Alpha", 1);
  Bytes bytes = Serialize(c);
  for (uint32_t flags : {0u, 0x100u, 0x200u, 0x300u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(flags);
    Collection into;
    into.get()->optimizer = 0;
    auto copy = Exact(bytes, bytes.size());
    ASSERT_EQ(SeftaDeserializeEx(copy.get(), bytes.size(), into, flags), 0);
    EXPECT_EQ(into.get()->optimizer, 0);
    EXPECT_EQ(Layout(into), (std::vector<std::string>{"0:Alpha"}));
  }
}

}  // namespace
}  // namespace serialtest
