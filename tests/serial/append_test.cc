// Appending buffers to a collection and expanding them into another.
#include <gtest/gtest.h>

#include <algorithm>

#include "collection/lookup.h"
#include "serial/append.h"
#include "serial_helpers.h"
#include "support/message_capture.h"

using sefta::collection::iFindObjectIdx;
using sefta::collection::kElemBuffer;
using sefta::collection::kElemObjects;
using sefta::collection::kNoSlot;
using sefta::collection::kSearchById;
using sefta::repo::COBRObject;
using sefta::serial::iAddGenericObject;
using sefta::serial::kMaxAppendDepth;

namespace serialtest {
namespace {

class AppendTest : public SerialTest {
 protected:
  // A buffer nested `levels` deep around a collection holding the property
  // "Deep": level 1 is the collection itself.
  static Bytes Nested(int levels) {
    Collection deepest;
    AddProp(deepest, 1, "Deep", 1);
    Bytes bytes = Serialize(deepest);
    for (int level = 2; level <= levels; ++level) {
      Collection wrapper;
      EXPECT_EQ(SeftaAppend(wrapper, HeapCopy(bytes), bytes.size(), 0), 0);
      bytes = Serialize(wrapper);
    }
    return bytes;
  }
  static uint32_t Count(ImpHandle handle) {
    uint32_t count = 0;
    EXPECT_EQ(SeftaGetNumOfProp(handle, &count), 0);
    return count;
  }
};

TEST_F(AppendTest, AppendRefusesMissingArguments) {
  MessageCapture capture;
  Collection c;
  Bytes bytes = {0};
  void* buffer = HeapCopy(bytes);
  EXPECT_EQ(SeftaAppend(nullptr, buffer, 1, 0), 1);
  EXPECT_EQ(SeftaAppend(c, nullptr, 1, 0), 1);
  EXPECT_EQ(SeftaAppend(c, buffer, 0, 0), 1);
  EXPECT_EQ(capture.Count("SeftaAppend Invalid Parameter"), 3u);
  EXPECT_EQ(c.get()->mixed, 0);
  EXPECT_EQ(c.get()->elements.count(), 0u);
  std::free(buffer);  // refused, so still ours
}

// When the element cannot be stored the buffer stays the caller's and the
// collection is as it was.
TEST_F(AppendTest, AppendWithoutMemoryLeavesTheBufferToTheCaller) {
  Collection c;
  Bytes bytes = {0};
  void* buffer = HeapCopy(bytes);
  MessageCapture capture;
  hooks::FailNth(hooks::Site::kAlloc, 1, "MemAlloc");  // the element record
  EXPECT_EQ(SeftaAppend(c, buffer, 1, 0), 2);
  hooks::DisarmAll();
  EXPECT_TRUE(capture.Has("iAppendBuffer failed memover", 9, 10));
  EXPECT_EQ(c.get()->mixed, 0);
  EXPECT_EQ(c.get()->elements.count(), 0u);
  std::free(buffer);
}

// An appended buffer is stored unread at the next free slot; lookups scan
// and do not see inside it.
TEST_F(AppendTest, AppendedObjectsAreNotFound) {
  Collection inner;
  AddProp(inner, 1, "Inside", 1);
  Bytes bytes = Serialize(inner);
  Collection c;
  AddProp(c, 2, "Outside", 2);
  MessageCapture capture;
  void* buffer = HeapCopy(bytes);
  ASSERT_EQ(SeftaAppend(c, buffer, bytes.size(), 1), 0);
  EXPECT_TRUE(capture.Has("iAppendBuffer appending into position nIndex <1>", 9, 10));
  EXPECT_TRUE(capture.Has("iAppendBuffer set_at <1>", 9, 10));
  EXPECT_EQ(c.get()->mixed, 1);
  EXPECT_EQ(Element(c, 1)->data, buffer) << "stored by pointer";
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObject(c, "Inside", &object, 0), 8);
  EXPECT_EQ(SeftaFindObject(c, "Outside", &object, 0), 0);
}

TEST_F(AppendTest, AppendImpRefusesBadCollections) {
  MessageCapture capture;
  Collection c;
  AddProp(c, 1, "Alpha", 1);
  EXPECT_EQ(SeftaAppendImp(nullptr, c, 0), 1);
  EXPECT_EQ(SeftaAppendImp(c, nullptr, 0), 1);
  EXPECT_EQ(capture.Count("SeftaAppendImp Invalid Parameter"), 2u);
  EXPECT_EQ(SeftaAppendImp(c, c, 0), 1);
  EXPECT_TRUE(capture.Has("SeftaAppendImp Invalid Parameter source is destination"));
  EXPECT_EQ(Layout(c), (std::vector<std::string>{"0:Alpha"}));
}

TEST_F(AppendTest, NothingToMoveGivesTwo) {
  Collection destination;
  AddProp(destination, 9, "Kept", 9);
  {
    Collection empty;
    EXPECT_EQ(SeftaAppendImp(destination, empty, 0), 2);
  }
  {
    // The only element is a buffer of an empty collection.
    MessageCapture capture;
    Collection source;
    Bytes one = {0};
    ASSERT_EQ(SeftaAppend(source, HeapCopy(one), 1, 0), 0);
    EXPECT_EQ(SeftaAppendImp(destination, source, 0), 2);
    EXPECT_TRUE(capture.Has("iSeftaAppendImp  Failed nRes <2>", 9, 5));
  }
  EXPECT_EQ(Layout(destination), (std::vector<std::string>{"0:Kept"}));
}

// Objects and two levels of nested buffers all arrive; the source's objects
// elements end empty, and deleting the source leaves the destination whole.
TEST_F(AppendTest, ExpandsNestedBuffers) {
  Collection destination;
  {
    Collection source;
    AddProp(source, 1, "Top", 1);
    Bytes nested = Nested(2);
    ASSERT_EQ(SeftaAppend(source, HeapCopy(nested), nested.size(), 0), 0);
    AddRes(source, 20, "Printer", "WS1", 1);
    MessageCapture capture;
    ASSERT_EQ(SeftaAppendImp(destination, source, SEFTA_SEARCH_BY_NAME), 0);
    EXPECT_EQ(capture.Count("iSeftaAppendImp  SeftaImpCreateImpHandle success. valid handle."), 2u);
    EXPECT_EQ(Count(source), 0u);
    EXPECT_EQ(Element(source, 0)->objects, nullptr);
    EXPECT_EQ(Element(source, 0)->capacity, 0);
    EXPECT_EQ(Element(source, 1)->kind, kElemBuffer) << "the buffer stays";
    EXPECT_EQ(Live(), 3) << "no object was copied";
  }
  EXPECT_EQ(Layout(destination),
            (std::vector<std::string>{"0:Top", "1:Deep", "2:Printer"}));
  EXPECT_EQ(destination.get()->mixed, 0);
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObjectById(destination, 20, &object, 0), 0)
      << "the destination's caches took the objects";
}

// Buffers nested 64 deep are appended and expanded. SeftaAppend refuses a
// buffer one level deeper with 1, before it takes it: the buffer stays the
// caller's and the collection as it was. Read in from bytes framed by hand,
// such a buffer is refused by the expansion with 6 before anything of it is
// read.
TEST_F(AppendTest, NestingDepthLimit) {
  {
    Bytes nested = Nested(64);
    Collection source;
    ASSERT_EQ(SeftaAppend(source, HeapCopy(nested), nested.size(), 0), 0);
    Collection destination;
    EXPECT_EQ(SeftaAppendImp(destination, source, 0), 0);
    EXPECT_EQ(Count(destination), 1u);
  }
  const Bytes tooDeep = Nested(65);
  {
    Collection source;
    MessageCapture capture;
    void* buffer = HeapCopy(tooDeep);
    EXPECT_EQ(SeftaAppend(source, buffer, tooDeep.size(), 0), 1);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"SeftaAppend Invalid Parameter appended "
                                       "buffers nested deeper than 64 levels"});
    EXPECT_EQ(source.get()->mixed, 0);
    EXPECT_EQ(source.get()->elements.count(), 0u);
    std::free(buffer);  // refused, so still ours
  }
  Bytes framed = {1, kElemBuffer};
  PutU32(framed, static_cast<uint32_t>(tooDeep.size()));
  PutRun(framed, tooDeep);
  Collection source;
  ASSERT_EQ(SeftaDeserialize(reinterpret_cast<char*>(framed.data()),
                             static_cast<uint32_t>(framed.size()),
                             source.out()),
            0);
  Collection destination;
  MessageCapture capture;
  EXPECT_EQ(SeftaAppendImp(destination, source, 0), 6);
  EXPECT_EQ(Count(destination), 0u);
  EXPECT_TRUE(capture.Has(
      "iSeftaAppendImp appended buffers nested deeper than 64 levels"));
}

// What SeftaAppend accepts can be given back: wrapping a collection in
// appended buffers level after level is refused exactly where an expansion
// would stop, and every collection built on the way serializes, reads back
// and expands whole.
TEST_F(AppendTest, EveryCollectionAppendBuildsExpands) {
  Collection deepest;
  AddProp(deepest, 1, "Deep", 1);
  Bytes bytes = Serialize(deepest);
  int levels = 0;
  for (;;) {
    ASSERT_LE(levels, kMaxAppendDepth) << "appended deeper than it expands";
    Collection wrapper;
    void* buffer = HeapCopy(bytes);
    const SeftaStatus status = SeftaAppend(wrapper, buffer, bytes.size(), 0);
    if (status != 0) {
      EXPECT_EQ(status, 1);
      std::free(buffer);
      break;
    }
    ++levels;
    bytes = Serialize(wrapper);
    Collection readBack;
    ASSERT_EQ(SeftaDeserialize(reinterpret_cast<char*>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()),
                               readBack.out()),
              0);
    Collection destination;
    ASSERT_EQ(SeftaAppendImp(destination, readBack, 0), 0) << levels;
    EXPECT_EQ(Layout(destination), (std::vector<std::string>{"0:Deep"}));
  }
  EXPECT_EQ(levels, static_cast<int>(kMaxAppendDepth));
}

// The depth is read from the framing alone, in every element: the objects'
// bytes are skipped whatever they hold, the deepest of several buffers
// counts, and where the bytes stop following the framing the scan counts
// what it has seen (such a buffer is taken, and an expansion reports it).
TEST_F(AppendTest, AppendReadsTheDepthFromTheFraming) {
  auto wrap = [](const Bytes& inner, int times) {
    Bytes bytes = inner;
    for (int i = 0; i < times; ++i) {
      Bytes outer = {1, kElemBuffer};
      PutU32(outer, static_cast<uint32_t>(bytes.size()));
      PutRun(outer, bytes);
      bytes = std::move(outer);
    }
    return bytes;
  };
  Collection withObject;
  AddProp(withObject, 1, "Object", 1);
  const Bytes object = Serialize(withObject);
  // An objects element whose bytes look like a buffer element.
  Bytes lookalike = {0, kElemObjects};
  Bytes fake = {1, kElemBuffer};
  PutU32(fake, 1);
  fake.push_back(0);
  PutU32(lookalike, static_cast<uint32_t>(fake.size()));
  PutRun(lookalike, fake);
  PutU32(lookalike, 0);
  // Two buffers, the second the deeper.
  auto pair = [&](int first, int second) {
    Bytes bytes = {1};
    for (const Bytes& inner : {wrap(object, first), wrap(object, second)}) {
      bytes.push_back(kElemBuffer);
      PutU32(bytes, static_cast<uint32_t>(inner.size()));
      PutRun(bytes, inner);
    }
    return bytes;
  };
  // 80 levels whose framing breaks at the element of level `level`: each
  // level begins with its flag, its element's kind and size (six bytes).
  auto brokenAt = [&](int level) {
    Bytes bytes = wrap(object, 80);
    bytes[6 * static_cast<size_t>(level - 1) + 1] = 7;  // no element kind
    return bytes;
  };

  struct Case {
    const char* what;
    Bytes bytes;
    int status;
  } cases[] = {
      {"63 levels inside", wrap(object, 63), 0},
      {"64 levels inside", wrap(object, 64), 1},
      {"1000 levels inside", wrap(object, 1000), 1},
      {"object bytes that look like a buffer", wrap(lookalike, 63), 0},
      {"the second buffer the deeper", pair(1, 63), 1},
      {"the first buffer the deeper", pair(63, 1), 1},
      {"both within", pair(62, 62), 0},
      {"not a collection", Bytes{0, 3}, 0},
      {"80 levels broken at level 31", brokenAt(31), 0},
      {"80 levels broken at level 70", brokenAt(70), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collection collection;
    void* buffer = HeapCopy(c.bytes);
    EXPECT_EQ(SeftaAppend(collection, buffer,
                          static_cast<uint32_t>(c.bytes.size()), 0),
              c.status);
    if (c.status != 0) std::free(buffer);
  }
}

// A nested buffer's bytes in a temporary collection are released as soon
// as the next level has read them, before that level is expanded: the
// expansion holds no copy of each level at once. The caller's own buffer
// stays.
TEST_F(AppendTest, NestedBytesAreReleasedOnceRead) {
  Bytes nested = Nested(3);
  Collection source;
  void* buffer = HeapCopy(nested);
  ASSERT_EQ(SeftaAppend(source, buffer, nested.size(), 0), 0);
  const uint32_t level2 = Element(source, 0)->size - 6;  // inside level 1
  Collection destination;
  MessageCapture capture;
  ASSERT_EQ(SeftaAppendImp(destination, source, 0), 0);
  EXPECT_EQ(Count(destination), 1u);
  EXPECT_EQ(Element(source, 0)->data, buffer) << "the caller's buffer stays";

  const std::string created =
      "iSeftaAppendImp  SeftaImpCreateImpHandle success. valid handle.";
  const std::string freed =
      "Free Serialized Object (size " + std::to_string(level2) + ")";
  std::vector<std::string> texts = capture.texts();
  auto third = texts.end();
  int creations = 0;
  for (auto it = texts.begin(); it != texts.end(); ++it) {
    if (*it == created && ++creations == 3) third = it;
  }
  ASSERT_NE(third, texts.end());
  auto release = std::find(texts.begin(), texts.end(), freed);
  EXPECT_TRUE(release < third) << "level 2 was released before level 3 began";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), freed), 1);
}

TEST_F(AppendTest, UnreadableBufferGivesSix) {
  Collection source;
  Bytes garbage = {0, 3};
  ASSERT_EQ(SeftaAppend(source, HeapCopy(garbage), garbage.size(), 0), 0);
  AddProp(source, 1, "Later", 1);
  Collection destination;
  MessageCapture capture;
  EXPECT_EQ(SeftaAppendImp(destination, source, 0), 6);
  EXPECT_TRUE(capture.Has("iSeftaAppendImp iSeftaDeSerialize failed "));
  EXPECT_TRUE(capture.Has("iSeftaAppendImp  Failed nRes <6>"));
  EXPECT_EQ(Count(destination), 0u);
  EXPECT_EQ(Count(source), 1u) << "later elements are left untouched";
}

// The second of three objects is refused (an exclusive add by id meets an
// existing id): it is unloaded, the third arrives, and the status is 0.
TEST_F(AppendTest, RefusedObjectInTheMiddleOfAnElement) {
  Collection source;
  const uint32_t join = SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME;
  AddRes(source, 1, "Group", "WS1", 1, join);
  AddRes(source, 2, "Group", "WS2", 1, join);
  AddRes(source, 3, "Group", "WS3", 1, join);
  ASSERT_EQ(Element(source, 0)->count, 3);
  Collection destination;
  AddRes(destination, 2, "Taken", "WSX", 1);

  MessageCapture capture;
  int64_t before = Live();
  EXPECT_EQ(SeftaAppendImp(destination, source,
                           SEFTA_ADD_EXCLUSIVE | SEFTA_SEARCH_BY_ID),
            0);
  EXPECT_TRUE(capture.Has("iSeftaAppendImp iAddGenericObject failed  <4>", 9, 5));
  EXPECT_EQ(Live(), before - 1) << "the refused object was unloaded";
  EXPECT_EQ(Count(destination), 3u);
  void* object = nullptr;
  EXPECT_EQ(SeftaFindObjectById(destination, 3, &object, 0), 0);
}

TEST_F(AppendTest, RefusedLastObjectEndsTheExpansion) {
  Collection source;
  AddProp(source, 1, "Clash", 1);
  AddProp(source, 2, "Never", 2);
  Collection destination;
  AddProp(destination, 9, "Clash", 9);
  MessageCapture capture;
  EXPECT_EQ(SeftaAppendImp(destination, source, SEFTA_ADD_EXCLUSIVE), 4);
  EXPECT_TRUE(capture.Has("iSeftaAppendImp  Failed nRes <4>"));
  EXPECT_EQ(Count(source), 1u) << "the second element was not processed";
  EXPECT_EQ(Count(destination), 1u);
}

// Adds that keep the existing object and answer 0 (property mode 7, a
// resource level override, a merge without callback): the new object is
// released, not leaked and not left in the source.
TEST_F(AppendTest, ObjectsKeptOutOnStatusZeroAreReleased) {
  struct Case {
    const char* what;
    bool resource;
    uint32_t flags;
  };
  const Case cases[] = {
      {"property mode 7", false, SEFTA_ADD_KEEP},
      {"resource level override", true, SEFTA_ADD_OVERRIDE | SEFTA_SEARCH_BY_NAME},
      {"merge without callback", true, SEFTA_ADD_JOIN | SEFTA_SEARCH_BY_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collection destination;
    Collection source;
    if (c.resource) {
      AddRes(destination, 1, "Same", "WS1", 1);
      AddRes(source, 2, "Same", "WS1", 5);
    } else {
      AddProp(destination, 1, "Same", 1);
      AddProp(source, 2, "Same", 5);
    }
    ASSERT_EQ(Live(), 2);
    EXPECT_EQ(SeftaAppendImp(destination, source, c.flags), 0);
    EXPECT_EQ(Live(), 1) << "the object kept out was released";
    EXPECT_EQ(Count(destination), 1u);
    EXPECT_EQ(Count(source), 0u);
  }
}

// A repository failure asking an object's class gives 6 and releases the
// object; nothing escapes as an exception.
TEST_F(AppendTest, RepositoryFailureInTheAddIsContained) {
  struct Case {
    const char* member;
    uint32_t nth;  // Attach 2 is the typed wrapper of the add
  };
  for (const Case& c : {Case{"IsA", 1}, Case{"Attach", 1}, Case{"Attach", 2}}) {
    SCOPED_TRACE(std::string(c.member) + " " + std::to_string(c.nth));
    Collection source;
    AddProp(source, 1, "Alpha", 1);
    Collection destination;
    MessageCapture capture;
    hooks::FailNth(hooks::Site::kWrapper, c.nth, c.member);
    EXPECT_EQ(SeftaAppendImp(destination, source, 0), 6);
    hooks::DisarmAll();
    EXPECT_TRUE(capture.HasPrefix("iAddGenericObject OBR Error "));
    EXPECT_EQ(Live(), 0) << "the object nobody took was released";
    EXPECT_EQ(Count(source), 0u);
  }
}

// Every wrapper call of an expansion fails in turn, one at a time: nothing
// leaves the library as an exception, and every object ends in exactly one
// collection or released - including the refused object whose release is
// the call that fails.
TEST_F(AppendTest, EveryWrapperFailureLeavesNoObjectBehind) {
  const Bytes innerBytes = Nested(1);
  for (const char* member :
       {"Attach", "IsA", "Detach", "Unload", "GetItem", "GetItemPtr"}) {
    for (uint32_t n = 1; n <= 24; ++n) {
      SCOPED_TRACE(std::string(member) + " " + std::to_string(n));
      {
        Collection source;
        AddProp(source, 1, "Clash", 1);  // refused: the destination has it
        AddProp(source, 2, "Fresh", 2);
        ASSERT_EQ(SeftaAppend(source, HeapCopy(innerBytes), innerBytes.size(), 0), 0);
        Collection destination;
        AddProp(destination, 9, "Clash", 9);
        hooks::FailNth(hooks::Site::kWrapper, n, member);
        SeftaAppendImp(destination, source, SEFTA_ADD_EXCLUSIVE | SEFTA_SEARCH_BY_NAME);
        hooks::DisarmAll();
      }
      ASSERT_EQ(Live(), 0) << "an object nobody holds was not released";
    }
  }
}

TEST_F(AppendTest, AddGenericObjectChecksItsArguments) {
  MessageCapture capture;
  Collection c;
  COBRObject wrapper;
  EXPECT_EQ(iAddGenericObject(nullptr, &wrapper, 0), 1);
  EXPECT_EQ(iAddGenericObject(c, nullptr, 0), 1);
  EXPECT_EQ(capture.Count("iAddGenericObject Invalid Parameter"), 2u);
}

// iAddGenericObject lets go of the object exactly when the destination took
// it: a resource goes to the resource add, anything else to the property add.
TEST_F(AppendTest, AddGenericObjectDetachesOnlyWhatWasStored) {
  Collection source;
  AddRes(source, 1, "Res", "WS1", 1);
  AddProp(source, 2, "Prop", 2);
  Collection destination;
  AddProp(destination, 3, "Prop", 3);

  COBRObject resource;
  resource.Attach(Element(source, 0)->objects[0], false);
  EXPECT_EQ(iAddGenericObject(destination, &resource, 0), 0);
  EXPECT_EQ(static_cast<void*>(resource), nullptr);
  Element(source, 0)->count = 0;  // the destination holds it now

  COBRObject property;
  property.Attach(Element(source, 1)->objects[0], false);
  EXPECT_EQ(iAddGenericObject(destination, &property, SEFTA_ADD_KEEP), 0);
  EXPECT_NE(static_cast<void*>(property), nullptr) << "kept out: still held";
  uint32_t slot = kNoSlot;
  EXPECT_EQ(iFindObjectIdx(destination, 1, nullptr, &slot, kSearchById), 0)
      << "the resource went through the resource add";
}

TEST_F(AppendTest, MergeEntryPoints) {
  MessageCapture capture;
  int a = 0;
  EXPECT_EQ(SeftaMerge(nullptr, &a, 0), 1);
  EXPECT_TRUE(capture.Has("SeftaMerge Invalid Parameter", 9, 5));
  EXPECT_EQ(SeftaMerge(&a, &a, 0), 2);
  EXPECT_TRUE(capture.Has("SeftaMerge Not Implemented", 9, 5));
  Collection c;
  AddProp(c, 1, "Alpha", 1);
  EXPECT_EQ(SeftaMergeImp(c, 0xFFFFFFFF), 0);
  EXPECT_EQ(SeftaMergeImp(nullptr, 0), 0);
  EXPECT_EQ(Layout(c), (std::vector<std::string>{"0:Alpha"}));
}

// Expanding a source a second time finds only emptied elements: nothing to
// move.
TEST_F(AppendTest, EmptiedElementsArePassedOver) {
  Collection source;
  AddProp(source, 1, "Once", 1);
  Collection first;
  ASSERT_EQ(SeftaAppendImp(first, source, 0), 0);
  AddProp(source, 2, "Twice", 2);
  Collection second;
  EXPECT_EQ(SeftaAppendImp(second, source, 0), 0);
  EXPECT_EQ(Layout(second), (std::vector<std::string>{"0:Twice"}));
  Collection third;
  EXPECT_EQ(SeftaAppendImp(third, source, 0), 2);
}

}  // namespace
}  // namespace serialtest
