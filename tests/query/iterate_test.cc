// Walking a collection with the iterators, and counting its objects.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "query/iterate.h"
#include "serial/serial_helpers.h"
#include "support/collection_objects.h"
#include "support/message_capture.h"

using sefta::collection::DeleteKeyString;
using sefta::collection::ElementAt;
using sefta::collection::kNoSlot;

namespace {

using serialtest::AddProp;
using serialtest::AddRes;
using serialtest::Bytes;
using serialtest::Collection;
using serialtest::HeapCopy;
using serialtest::Serialize;
namespace hooks = sefta::base::testhooks;

constexpr uint32_t kJoin = SEFTA_ADD_APPEND | SEFTA_SEARCH_BY_NAME;

class IterateTest : public serialtest::SerialTest {
 protected:
  // Names delivered by a property walk with `flags`, until it stops; the
  // statuses seen go to *statuses.
  static std::vector<std::string> WalkProps(ImpHandle handle, uint32_t flags,
                                            std::vector<int>* statuses = nullptr) {
    std::vector<std::string> names;
    ImpIterator* iterator = nullptr;
    for (int guard = 0; guard < 100; ++guard) {
      char* name = nullptr;
      SeftaStatus status =
          SeftaGetNextProp(handle, &iterator, &name, nullptr, nullptr, flags);
      if (statuses != nullptr) statuses->push_back(status);
      if (status != 0) break;
      names.push_back(name);
    }
    if (iterator != nullptr) SeftaFreeIterator(&iterator);
    return names;
  }
  static std::vector<std::string> WalkRes(ImpHandle handle) {
    std::vector<std::string> names;
    ImpIterator* iterator = nullptr;
    char* name = nullptr;
    char* workstation = nullptr;
    while (SeftaGetNextRes(handle, &iterator, nullptr, &name, &workstation,
                           nullptr) == 0) {
      names.push_back(std::string(name) + "@" + workstation);
    }
    if (iterator != nullptr) SeftaFreeIterator(&iterator);
    return names;
  }
  static void AppendBuffer(ImpHandle handle) {
    Collection inner;
    AddProp(inner, 99, "Inner", 99);
    Bytes bytes = Serialize(inner);
    ASSERT_EQ(SeftaAppend(handle, HeapCopy(bytes), bytes.size(), 0), 0);
  }
};

TEST_F(IterateTest, InvalidParameters) {
  MessageCapture capture;
  Collection c;
  ImpIterator* iterator = nullptr;
  EXPECT_EQ(SeftaGetNextProp(nullptr, &iterator, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(SeftaGetNextPropEx(c, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 1);
  EXPECT_EQ(SeftaGetNextPropEx1(c, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(SeftaGetNextRes(nullptr, &iterator, nullptr, nullptr, nullptr, nullptr), 1);
  for (const char* text :
       {"SeftaGetNextProp Invalid Parameter", "SeftaGetNextPropEx Invalid Parameter",
        "SeftaGetNextPropEx1 Invalid Parameter", "SeftaGetNextRes Invalid Parameter"}) {
    EXPECT_TRUE(capture.Has(text, 9, 5)) << text;
  }
  uint32_t count = 0;
  EXPECT_EQ(SeftaGetNumOfProp(nullptr, &count), 1);
  EXPECT_TRUE(capture.Has("SeftaGetNumOfProp Invalid Parameter"));
  EXPECT_EQ(SeftaGetNumOfRes(nullptr, &count), 1);
  EXPECT_TRUE(capture.Has("SeftaGetNumOfRes Invalid Parameter"));
  EXPECT_EQ(SeftaGetNumOfProp(c, nullptr), 1);
}

// Not begun -> walking -> finished, with the messages of each state.
TEST_F(IterateTest, WalkStates) {
  Collection c;
  MessageCapture capture;
  ImpIterator* iterator = nullptr;
  EXPECT_EQ(SeftaGetNextProp(c, &iterator, nullptr, nullptr, nullptr, 0), 8);
  EXPECT_EQ(iterator, nullptr) << "an empty collection leaves the walk not begun";
  EXPECT_TRUE(capture.texts().empty());
  EXPECT_EQ(SeftaFreeIterator(&iterator), 1);
  EXPECT_TRUE(capture.Has("SeftaFreeIterator Invalid Parameter", 9, 5));
  EXPECT_EQ(SeftaFreeIterator(nullptr), 1);

  AddProp(c, 1, "P1", 10);
  AddProp(c, 2, "P2", 20);
  capture.Clear();
  char* name = nullptr;
  int64_t id = 0;
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(SeftaGetNextProp(c, &iterator, &name, &id, &value, 0), 0);
  ASSERT_NE(iterator, nullptr);
  EXPECT_STREQ(name, "P1");
  EXPECT_EQ(id, 1);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 10);
  // The collection's own text, not a copy.
  EXPECT_EQ(name, NameTextOf(ElementAt(c, 0)->objects[0]));
  EXPECT_TRUE(capture.Has("iFindNextProp: bFound=TRUE P1", 8, 10));
  VariantClear(&value);
  ASSERT_EQ(SeftaGetNextProp(c, &iterator, &name, nullptr, nullptr, 0), 0);
  EXPECT_STREQ(name, "P2");
  EXPECT_FALSE(capture.Has("SeftaGetNextProp iFindNextObj fail"));
  for (int call = 1; call <= 2; ++call) {
    EXPECT_EQ(SeftaGetNextProp(c, &iterator, &name, nullptr, nullptr, 0), 8);
    EXPECT_EQ(capture.Count("SeftaGetNextProp iFindNextObj fail"), size_t(call));
  }
  EXPECT_EQ(iterator->slot, kNoSlot);
  EXPECT_EQ(SeftaFreeIterator(&iterator), 0);
}

// A walk that starts on an appended buffer gives 3 once, then 8 with the
// message; Ex1 reports it at once, with a null category.
TEST_F(IterateTest, StuckOnABuffer) {
  Collection c;
  AppendBuffer(c);
  AddProp(c, 1, "Behind", 1);
  MessageCapture capture;
  ImpIterator* iterator = nullptr;
  EXPECT_EQ(SeftaGetNextProp(c, &iterator, nullptr, nullptr, nullptr, 0), 3);
  EXPECT_TRUE(capture.texts().empty());
  EXPECT_EQ(SeftaGetNextProp(c, &iterator, nullptr, nullptr, nullptr, 0), 8);
  EXPECT_EQ(SeftaGetNextProp(c, &iterator, nullptr, nullptr, nullptr, 0), 8);
  EXPECT_EQ(capture.Count("SeftaGetNextProp iFindNextObj fail"), 2u);
  SeftaFreeIterator(&iterator);

  iterator = nullptr;
  wchar_t* category = reinterpret_cast<wchar_t*>(0x1);
  EXPECT_EQ(SeftaGetNextPropEx1(c, &iterator, nullptr, nullptr, nullptr, 0,
                                nullptr, &category),
            8);
  EXPECT_EQ(category, nullptr);
  EXPECT_TRUE(capture.Has("SeftaGetNextPropEx1 iFindNextObj fail", 9, 5));
  SeftaFreeIterator(&iterator);
}

TEST_F(IterateTest, BufferAfterObjectsEndsTheWalk) {
  Collection c;
  AddProp(c, 1, "First", 1);
  AppendBuffer(c);
  AddProp(c, 2, "Hidden behind", 2);
  std::vector<int> statuses;
  EXPECT_EQ(WalkProps(c, 0, &statuses), (std::vector<std::string>{"First"}));
  EXPECT_EQ(statuses, (std::vector<int>{0, 8}));
}

// Members of a group in the order they joined, before the next slot; each
// walk passes over the other kind.
TEST_F(IterateTest, OrderAndKinds) {
  Collection c;
  AddRes(c, 10, "Printer", "WS1", 1);
  AddRes(c, 11, "Printer", "WS2", 2, kJoin);
  AddRes(c, 12, "Printer", "WS3", 3, kJoin);
  AddProp(c, 1, "Prop", 1);
  AddRes(c, 13, "Scanner", "WS9", 9);
  EXPECT_EQ(WalkRes(c), (std::vector<std::string>{"Printer@WS1", "Printer@WS2",
                                                  "Printer@WS3", "Scanner@WS9"}));
  EXPECT_EQ(WalkProps(c, 0), (std::vector<std::string>{"Prop"}));
}

TEST_F(IterateTest, HiddenPropertiesOnlyWithModeFortyHex) {
  Collection c;
  AddProp(c, 1, "Shown", 1);
  AddProp(c, 2, "Secret", 2, SEFTA_PROP_HIDDEN);
  EXPECT_EQ(WalkProps(c, 0), (std::vector<std::string>{"Shown"}));
  EXPECT_EQ(WalkProps(c, SEFTA_SEARCH_BY_NAME), (std::vector<std::string>{"Shown"}));
  EXPECT_EQ(WalkProps(c, SEFTA_SEARCH_BY_NAME_ALT),
            (std::vector<std::string>{"Shown", "Secret"}));
}

// Every Ex1 call hands out a buffer of its own with the category (cut to
// 249 characters), the empty text for none.
TEST_F(IterateTest, CategoryBuffers) {
  Collection c;
  VARIANT v;
  VariantInit(&v);
  std::wstring longText(300, L'x');
  ASSERT_EQ(SeftaAddPropertyEx1(c, 1, "Plain", &v, 0x12, nullptr), 0);
  ASSERT_EQ(SeftaAddPropertyEx1(c, 2, "Long", &v, 0, longText.c_str()), 0);
  ASSERT_EQ(SeftaAddPropertyEx1(c, 3, "Short", &v, 0, L"abc"), 0);

  ImpIterator* iterator = nullptr;
  std::vector<wchar_t*> buffers;
  int32_t outFlags = 0;
  wchar_t* category = nullptr;
  ASSERT_EQ(SeftaGetNextPropEx1(c, &iterator, nullptr, nullptr, nullptr, 0,
                                &outFlags, &category),
            0);
  EXPECT_EQ(outFlags, 0x12);
  buffers.push_back(category);
  EXPECT_STREQ(category, L"");
  ASSERT_EQ(SeftaGetNextPropEx1(c, &iterator, nullptr, nullptr, nullptr, 0,
                                nullptr, &category),
            0);
  buffers.push_back(category);
  EXPECT_EQ(std::wstring(category), std::wstring(SEFTA_CATEGORY_CHARS - 1, L'x'));
  ASSERT_EQ(SeftaGetNextPropEx1(c, &iterator, nullptr, nullptr, nullptr, 0,
                                nullptr, &category),
            0);
  buffers.push_back(category);
  EXPECT_STREQ(category, L"abc");
  EXPECT_NE(buffers[0], buffers[1]);
  EXPECT_NE(buffers[1], buffers[2]);
  EXPECT_EQ(SeftaGetNextPropEx1(c, &iterator, nullptr, nullptr, nullptr, 0,
                                nullptr, &category),
            8);
  EXPECT_EQ(category, nullptr);
  for (wchar_t* buffer : buffers) EXPECT_EQ(SeftaFreeW(buffer), 0);
  SeftaFreeIterator(&iterator);
}

TEST_F(IterateTest, ExAndResourceOutputs) {
  Collection c;
  AddProp(c, 1, "Flagged", 1, 0x31);
  AddRes(c, 7, "Res", "WS7", 42);
  MessageCapture capture;
  ImpIterator* iterator = nullptr;
  int32_t outFlags = 0;
  ASSERT_EQ(SeftaGetNextPropEx(c, &iterator, nullptr, nullptr, nullptr, 0, &outFlags), 0);
  EXPECT_EQ(outFlags, 0x31);
  EXPECT_TRUE(capture.Has("iFindNextPropEx: bFound=TRUE", 8, 10));
  SeftaFreeIterator(&iterator);

  iterator = nullptr;
  int64_t id = 0;
  char* name = nullptr;
  char* workstation = nullptr;
  int32_t level = 0;
  ASSERT_EQ(SeftaGetNextRes(c, &iterator, &id, &name, &workstation, &level), 0);
  EXPECT_EQ(id, 7);
  EXPECT_STREQ(name, "Res");
  EXPECT_STREQ(workstation, "WS7");
  EXPECT_EQ(level, 42);
  EXPECT_TRUE(capture.Has("iFindNextObj: Res", 8, 10));
  // Only the outputs asked for; the property is still passed over.
  SeftaFreeIterator(&iterator);
  iterator = nullptr;
  id = 0;
  name = nullptr;
  ASSERT_EQ(SeftaGetNextRes(c, &iterator, &id, &name, nullptr, nullptr), 0);
  EXPECT_EQ(id, 7);
  EXPECT_STREQ(name, "Res");
  SeftaFreeIterator(&iterator);
}

// The walk sees the collection as each call finds it: a removed current
// element ends it; an emptied element is passed over.
TEST_F(IterateTest, ChangesDuringAWalk) {
  Collection c;
  AddProp(c, 1, "A", 1);
  AddProp(c, 2, "B", 2);
  ImpIterator* iterator = nullptr;
  ASSERT_EQ(SeftaGetNextProp(c, &iterator, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(SeftaRemoveProp(c, 1, "A", SEFTA_SEARCH_BY_NAME), 0);
  EXPECT_EQ(SeftaGetNextProp(c, &iterator, nullptr, nullptr, nullptr, 0), 8);
  SeftaFreeIterator(&iterator);

  Collection source;
  AddProp(source, 3, "Moved", 3);
  Collection destination;
  ASSERT_EQ(SeftaAppendImp(destination, source, 0), 0);
  AddProp(source, 4, "Later", 4);
  EXPECT_EQ(WalkProps(source, 0), (std::vector<std::string>{"Later"}));
}

// When the record or the category buffer cannot be had: 2, and the caller's
// variables stay as they were.
TEST_F(IterateTest, AllocationFailures) {
  Collection c;
  AddProp(c, 1, "A", 1);
  MessageCapture capture;
  ImpIterator* iterator = nullptr;
  hooks::FailNth(hooks::Site::kAlloc, 1);
  EXPECT_EQ(SeftaGetNextProp(c, &iterator, nullptr, nullptr, nullptr, 0), 2);
  EXPECT_EQ(iterator, nullptr);
  EXPECT_TRUE(capture.HasPrefix("SeftaGetNextProp MEM ALLOC FAIL"));

  wchar_t* category = reinterpret_cast<wchar_t*>(0x1);
  hooks::FailNth(hooks::Site::kAlloc, 2);
  EXPECT_EQ(SeftaGetNextPropEx1(c, &iterator, nullptr, nullptr, nullptr, 0,
                                nullptr, &category),
            2);
  EXPECT_EQ(iterator, nullptr);
  EXPECT_EQ(category, reinterpret_cast<wchar_t*>(0x1));
  EXPECT_TRUE(capture.HasPrefix("SeftaGetNextPropEx1 MEM ALLOC FAIL"));
}

// A repository failure on one object passes it over quietly.
TEST_F(IterateTest, RepositoryFailurePassesTheObjectOver) {
  Collection c;
  AddProp(c, 1, "A", 1);
  AddProp(c, 2, "B", 2);
  MessageCapture capture;
  hooks::FailNth(hooks::Site::kWrapper, 1, "GetItem");
  EXPECT_EQ(WalkProps(c, 0), (std::vector<std::string>{"B"}));
  for (const std::string& text : capture.texts()) {
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;
  }
}


// A property without a "Name" item (added with a null name, or read from a
// buffer that holds one) is delivered with a null name, in the collection
// that made it and in one read back from its bytes.
TEST_F(IterateTest, PropertyWithoutNameIsDeliveredWithNullName) {
  Collection made;
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(SeftaAddProperty(made, 7, nullptr, &value, 0), 0);
  Bytes bytes = Serialize(made);
  Collection read;
  ASSERT_EQ(SeftaDeserialize(reinterpret_cast<char*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()), read.out()),
            0);
  for (ImpHandle handle : {made.get(), read.get()}) {
    ImpIterator* iterator = nullptr;
    char* name = const_cast<char*>("unchanged");
    int64_t id = 0;
    wchar_t* category = nullptr;
    ASSERT_EQ(SeftaGetNextPropEx1(handle, &iterator, &name, &id, nullptr, 0,
                                  nullptr, &category),
              0);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(id, 7);
    ASSERT_NE(category, nullptr);
    EXPECT_STREQ(category, L"");
    SeftaFreeW(category);
    EXPECT_EQ(SeftaGetNextPropEx1(handle, &iterator, &name, &id, nullptr, 0,
                                  nullptr, &category),
              8);
    SeftaFreeIterator(&iterator);
  }
}
TEST_F(IterateTest, Counts) {
  Collection c;
  AddProp(c, 1, "Prop", 1);
  AddRes(c, 10, "Group", "WS1", 1);
  AddRes(c, 11, "Group", "WS2", 1, kJoin);
  AddRes(c, 12, "Group", "WS3", 1, kJoin);
  uint32_t count = 0;
  EXPECT_EQ(SeftaGetNumOfProp(c, &count), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(SeftaGetNumOfRes(c, &count), 0);
  EXPECT_EQ(count, 2u) << "one name key per element while the caches are in use";
  AppendBuffer(c);
  EXPECT_EQ(SeftaGetNumOfRes(c, &count), 0);
  EXPECT_EQ(count, 4u) << "a mixed collection is counted by handles";
  EXPECT_EQ(SeftaGetNumOfProp(c, &count), 0);
  EXPECT_EQ(count, 4u);

  Collection buffersOnly;
  AppendBuffer(buffersOnly);
  EXPECT_EQ(SeftaGetNumOfProp(buffersOnly, &count), 0);
  EXPECT_EQ(count, 0u);
}

// Caches claimed in use but absent: 2 with the message, and the collection
// is counted by handles from then on.
TEST_F(IterateTest, CountWithoutCaches) {
  Collection c;
  AddProp(c, 1, "A", 1);
  AddProp(c, 2, "B", 2);
  ImpHandle h = c;
  h->nameCache->DeleteAll(nullptr, DeleteKeyString);
  sefta::os::MemDelete(h->nameCache);
  h->nameCache = nullptr;
  h->idCache->DeleteAll(nullptr);
  sefta::os::MemDelete(h->idCache);
  h->idCache = nullptr;

  MessageCapture capture;
  uint32_t count = 99;
  EXPECT_EQ(SeftaGetNumOfRes(c, &count), 2);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(capture.Has("SeftaGetNumOfRes failed enable optimizer value error", 9, 5));
  EXPECT_EQ(h->optimizer, 0);
  EXPECT_EQ(SeftaGetNumOfRes(c, &count), 0);
  EXPECT_EQ(count, 2u);
}

}  // namespace
