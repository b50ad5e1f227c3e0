// The collection record and its elements: creation, deletion, the handle
// array of an element and its limits.
#include "collection/collection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "support/collection_fixture.h"
#include "support/collection_objects.h"
#include "support/message_capture.h"

namespace {

using sefta::base::testhooks::DisarmAll;
using sefta::base::testhooks::FailFrom;
using sefta::base::testhooks::FailNth;
using sefta::base::testhooks::LiveObjectCount;
using sefta::base::testhooks::ResetCounters;
using sefta::base::testhooks::Site;
using sefta::base::testhooks::UnloadCount;
using sefta::collection::ElementAt;
using sefta::collection::ElemObj;
using sefta::collection::iAppendSefTAElemObj;
using sefta::collection::iFreeSefTAElemObj;
using sefta::collection::iInitElemObj;
using sefta::collection::iNewElemObj;
using sefta::collection::iReleaseElemArray;
using sefta::collection::kElemBuffer;
using sefta::collection::kElemObjects;
using sefta::collection::kMaxElementHandles;

// Stand-ins for handles in elements that never reach iFreeSefTAElemObj.
void* FakeHandle(uintptr_t n) { return reinterpret_cast<void*>(n * 16); }

// Frees an element of stand-ins, which iFreeSefTAElemObj would unload.
void FreeWithoutUnloading(ElemObj* element) {
  iReleaseElemArray(element);
  std::free(element);
}

class CollectionTest : public ObjectLeakTest {
 protected:
  // Stores an objects element of `handles` new properties in `slot`.
  static ElemObj* PutObjects(ImpHandle handle, uint32_t slot, int handles) {
    ElemObj* element = iNewElemObj();
    EXPECT_TRUE(iInitElemObj(element, NewPropertyObject(slot * 100)));
    for (int i = 1; i < handles; ++i) {
      EXPECT_TRUE(
          iAppendSefTAElemObj(element, NewPropertyObject(slot * 100 + i)));
    }
    EXPECT_TRUE(handle->elements.SetAt(element, slot));
    return element;
  }
};

TEST_F(CollectionTest, NewCollectionIsEmptyAndUsesItsCaches) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->elements.capacity(), 32u);
  EXPECT_EQ(handle->elements.count(), 0u);
  for (uint32_t slot = 0; slot < 32; ++slot) {
    EXPECT_EQ(handle->elements.GetAt(slot), nullptr) << "slot " << slot;
  }
  EXPECT_EQ(handle->optimizer, 1);
  EXPECT_EQ(handle->mixed, 0);
  EXPECT_EQ(handle->mergeCallback, nullptr);
  ASSERT_NE(handle->nameCache, nullptr);
  ASSERT_NE(handle->idCache, nullptr);
  EXPECT_NE(handle->nameCache->IsEmpty(), 0);
  EXPECT_NE(handle->idCache->IsEmpty(), 0);
  EXPECT_EQ(SeftaImpDeleteImpHandle(handle), SEFTA_OK);
}

SeftaStatus AnswerZero(const char**, int32_t*, uint32_t) { return 0; }

TEST_F(CollectionTest, NullHandleIsRefusedWithItsMessage) {
  MessageCapture capture;
  EXPECT_EQ(SeftaImpDeleteImpHandle(nullptr), SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Has("SeftaImpDeleteImpHandle Invalid Parameter", 9, 5));
  EXPECT_EQ(SeftaImpSetMergeCallback(nullptr, &AnswerZero, 0),
            SEFTA_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Has("SeftaImpSetMergeCallback Invalid Parameter", 9, 5));
}

TEST_F(CollectionTest, MergeCallbackIsStoredAndCleared) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(SeftaImpSetMergeCallback(handle, &AnswerZero, 12345), SEFTA_OK);
  EXPECT_EQ(handle->mergeCallback, &AnswerZero);
  EXPECT_EQ(SeftaImpSetMergeCallback(handle, nullptr, 0), SEFTA_OK);
  EXPECT_EQ(handle->mergeCallback, nullptr);
  SeftaImpDeleteImpHandle(handle);
}

TEST_F(CollectionTest, DeleteUnloadsEveryHandleOfEveryElement) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  PutObjects(handle, 0, 3);
  PutObjects(handle, 1, 1);
  PutObjects(handle, 7, 6);  // grown past 4 places, after a gap of slots
  ASSERT_EQ(LiveObjectCount(), baseline_ + 10);

  ResetCounters();
  EXPECT_EQ(SeftaImpDeleteImpHandle(handle), SEFTA_OK);
  EXPECT_EQ(UnloadCount(), 10u);
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

TEST_F(CollectionTest, DeleteFreesAnAppendedBufferWithItsMessage) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  ElemObj* buffer = iNewElemObj();
  ASSERT_NE(buffer, nullptr);
  buffer->kind = kElemBuffer;
  buffer->data = std::malloc(37);
  buffer->size = 37;
  ASSERT_TRUE(handle->elements.SetAt(buffer, 0));
  handle->mixed = 1;
  PutObjects(handle, 1, 2);

  MessageCapture capture;
  EXPECT_EQ(SeftaImpDeleteImpHandle(handle), SEFTA_OK);
  // The sanitizer build also sees that the buffer itself was released.
  EXPECT_TRUE(capture.Has("Free Serialized Object (size 37)", 8, 10));
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

// A buffer element of size 0 holds no bytes worth a message, but its block
// is still released (the sanitizer build sees a leak otherwise).
TEST_F(CollectionTest, EmptyBufferIsReleasedWithoutAMessage) {
  ElemObj* buffer = iNewElemObj();
  ASSERT_NE(buffer, nullptr);
  buffer->kind = kElemBuffer;
  buffer->data = std::malloc(1);
  buffer->size = 0;
  MessageCapture capture;
  iFreeSefTAElemObj(buffer);
  EXPECT_EQ(buffer->data, nullptr);
  EXPECT_EQ(buffer->size, 0u);
  EXPECT_FALSE(capture.HasPrefix("Free Serialized Object"));
  std::free(buffer);
}

TEST_F(CollectionTest, HandleArrayGrowsByFourKeepingItsPlaces) {
  ElemObj* element = iNewElemObj();
  ASSERT_NE(element, nullptr);
  ASSERT_TRUE(iInitElemObj(element, FakeHandle(1)));
  EXPECT_EQ(element->kind, kElemObjects);
  EXPECT_EQ(element->capacity, 4);
  EXPECT_EQ(element->count, 1);

  struct Step {
    uintptr_t appended;  // the handle number that is appended
    uint16_t capacity;   // places afterwards
  };
  const Step steps[] = {{2, 4}, {3, 4}, {4, 4}, {5, 8},
                        {6, 8}, {7, 8}, {8, 8}, {9, 12}};
  for (const Step& step : steps) {
    ASSERT_TRUE(iAppendSefTAElemObj(element, FakeHandle(step.appended)));
    EXPECT_EQ(element->capacity, step.capacity) << "after " << step.appended;
    EXPECT_EQ(element->count, step.appended);
  }
  for (uintptr_t i = 0; i < 9; ++i) {
    EXPECT_EQ(element->objects[i], FakeHandle(i + 1)) << "place " << i;
  }
  FreeWithoutUnloading(element);
}

TEST_F(CollectionTest, FailedGrowthLeavesTheElementAsItWas) {
  ElemObj* element = iNewElemObj();
  ASSERT_NE(element, nullptr);
  ASSERT_TRUE(iInitElemObj(element, FakeHandle(1)));
  for (uintptr_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(iAppendSefTAElemObj(element, FakeHandle(n)));
  }
  void** before = element->objects;

  MessageCapture capture;
  FailNth(Site::kAlloc, 1, "MemRealloc");
  EXPECT_FALSE(iAppendSefTAElemObj(element, FakeHandle(5)));
  EXPECT_TRUE(capture.Has("iAppendSefTAElemObj failed realloc", 9, 5));
  EXPECT_EQ(element->objects, before);
  EXPECT_EQ(element->capacity, 4);
  EXPECT_EQ(element->count, 4);

  // The next growth that gets its memory succeeds.
  EXPECT_TRUE(iAppendSefTAElemObj(element, FakeHandle(5)));
  EXPECT_EQ(element->count, 5);
  EXPECT_EQ(element->objects[4], FakeHandle(5));
  FreeWithoutUnloading(element);
}

TEST_F(CollectionTest, ElementHoldsAtMost65532Handles) {
  // A full element set up by hand: 65 532 places, all taken.
  ElemObj* element = iNewElemObj();
  ASSERT_NE(element, nullptr);
  element->kind = kElemObjects;
  element->objects =
      static_cast<void**>(std::malloc(kMaxElementHandles * sizeof(void*)));
  ASSERT_NE(element->objects, nullptr);
  for (uint32_t i = 0; i < kMaxElementHandles; ++i) {
    element->objects[i] = FakeHandle(i + 1);
  }
  element->capacity = kMaxElementHandles;
  element->count = kMaxElementHandles;

  MessageCapture capture;
  EXPECT_FALSE(iAppendSefTAElemObj(element, FakeHandle(70000)));
  EXPECT_TRUE(capture.Has("iAppendSefTAElemObj failed realloc", 9, 5));
  EXPECT_EQ(element->count, kMaxElementHandles);
  EXPECT_EQ(element->capacity, kMaxElementHandles);
  EXPECT_EQ(element->objects[kMaxElementHandles - 1],
            FakeHandle(kMaxElementHandles));

  // One place short of the limit still takes the last handle.
  element->count = kMaxElementHandles - 1;
  EXPECT_TRUE(iAppendSefTAElemObj(element, FakeHandle(70001)));
  EXPECT_EQ(element->count, kMaxElementHandles);
  EXPECT_EQ(element->objects[kMaxElementHandles - 1], FakeHandle(70001));
  FreeWithoutUnloading(element);
}

TEST_F(CollectionTest, FirstFourHandlesNeedNoMemoryOfTheirOwn) {
  // The first places belong to the element's own block: with every
  // allocation failing, the element still takes four handles, and only the
  // fifth, which needs an array of its own, is refused.
  ElemObj* element = iNewElemObj();
  ASSERT_NE(element, nullptr);
  FailFrom(Site::kAlloc, 1);
  MessageCapture capture;
  EXPECT_TRUE(iInitElemObj(element, FakeHandle(1)));
  EXPECT_EQ(element->kind, kElemObjects);
  EXPECT_EQ(element->capacity, 4);
  for (uintptr_t n = 2; n <= 4; ++n) {
    EXPECT_TRUE(iAppendSefTAElemObj(element, FakeHandle(n)));
  }
  EXPECT_TRUE(capture.messages().empty());
  void** own = element->objects;
  EXPECT_FALSE(iAppendSefTAElemObj(element, FakeHandle(5)));
  EXPECT_TRUE(capture.Has("iAppendSefTAElemObj failed realloc", 9, 5));
  EXPECT_EQ(element->objects, own);
  EXPECT_EQ(element->count, 4);
  DisarmAll();

  // Moved into a block of its own, the array keeps every handle in place.
  ASSERT_TRUE(iAppendSefTAElemObj(element, FakeHandle(5)));
  EXPECT_NE(element->objects, own);
  EXPECT_EQ(element->capacity, 8);
  for (uintptr_t i = 0; i < 5; ++i) {
    EXPECT_EQ(element->objects[i], FakeHandle(i + 1)) << "place " << i;
  }
  // Released and started over, the element uses its own places again.
  iReleaseElemArray(element);
  ASSERT_TRUE(iAppendSefTAElemObj(element, FakeHandle(6)));
  EXPECT_EQ(element->objects, own);
  EXPECT_EQ(element->count, 1);
  EXPECT_EQ(element->objects[0], FakeHandle(6));
  FreeWithoutUnloading(element);
}

// A released element keeps its count with no array behind it; a handle
// appended afterwards starts a fresh array instead of being written behind
// a null one, and the released handles are not counted again.
TEST_F(CollectionTest, ReleasedElementStartsOverWhenAHandleIsAppended) {
  ElemObj* element = iNewElemObj();
  ASSERT_NE(element, nullptr);
  ASSERT_TRUE(iInitElemObj(element, NewPropertyObject(1)));
  ASSERT_TRUE(iAppendSefTAElemObj(element, NewPropertyObject(2)));
  iFreeSefTAElemObj(element);
  ASSERT_EQ(element->objects, nullptr);
  ASSERT_EQ(element->count, 2);

  ASSERT_TRUE(iAppendSefTAElemObj(element, FakeHandle(3)));
  EXPECT_EQ(element->count, 1);
  EXPECT_EQ(element->capacity, 4);
  EXPECT_EQ(element->objects[0], FakeHandle(3));
  FreeWithoutUnloading(element);
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

TEST_F(CollectionTest, CreateWithoutMemoryGivesNullAndLeaksNothing) {
  // Fail each allocation of the creation in turn, until one creation needs
  // fewer allocations than the one made to fail.
  uint32_t failed = 0;
  for (uint32_t n = 1; n <= 50; ++n) {
    FailNth(Site::kAlloc, n);
    ImpHandle handle = SeftaImpCreateImpHandle();
    DisarmAll();
    if (handle != nullptr) {
      SeftaImpDeleteImpHandle(handle);
      break;
    }
    ++failed;
    EXPECT_EQ(LiveObjectCount(), baseline_) << "allocation " << n;
  }
  // The record, its slot array and the two caches each need memory.
  EXPECT_GE(failed, 4u);
}

TEST_F(CollectionTest, UnloadErrorDuringDeleteStillReleasesEverything) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  PutObjects(handle, 0, 2);
  PutObjects(handle, 1, 3);
  ElemObj* buffer = iNewElemObj();
  buffer->kind = kElemBuffer;
  buffer->data = std::malloc(8);
  buffer->size = 8;
  ASSERT_TRUE(handle->elements.SetAt(buffer, 2));

  MessageCapture capture;
  FailNth(Site::kWrapper, 2, "Unload");
  EXPECT_EQ(SeftaImpDeleteImpHandle(handle), SEFTA_OK);
  EXPECT_TRUE(capture.HasPrefix("iFreeSefTAElemObj OBR Error "));
  EXPECT_TRUE(capture.Has("Free Serialized Object (size 8)"));
  EXPECT_EQ(LiveObjectCount(), baseline_);
}

// The records of a collection's own adds come from its arena: each asks
// the allocation hook as one MemAlloc would and fails where it would fail,
// a removed record is the next add's, and the whole arena goes with the
// collection (the sanitizer build sees any leak).
TEST_F(CollectionTest, ElementRecordsOfAddsComeFromTheArena) {
  ImpHandle handle = SeftaImpCreateImpHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->arena, nullptr);
  VARIANT value;
  VariantInit(&value);
  for (int i = 0; i < 40; ++i) {
    std::string name = "P" + std::to_string(i);
    ASSERT_EQ(SeftaAddProperty(handle, i, name.c_str(), &value, 0), SEFTA_OK);
    EXPECT_EQ(ElementAt(handle, static_cast<uint32_t>(i))->inArena, 1) << i;
  }
  ASSERT_NE(handle->arena, nullptr);

  // The record of a removed element is the next add's.
  ElemObj* removed = ElementAt(handle, 7);
  ASSERT_EQ(SeftaRemoveProp(handle, 7, "P7", SEFTA_SEARCH_BY_NAME), SEFTA_OK);
  ASSERT_EQ(SeftaAddProperty(handle, 70, "P70", &value, 0), SEFTA_OK);
  void* added = nullptr;
  ASSERT_EQ(SeftaFindObject(handle, "p70", &added, 0), SEFTA_OK);
  EXPECT_EQ(removed->objects[0], added);
  EXPECT_EQ(removed->count, 1);

  // A record fails as its MemAlloc would (the add's second, after the
  // object's handle): the add stores nothing.
  MessageCapture capture;
  FailNth(Site::kAlloc, 2, "MemAlloc");
  EXPECT_EQ(SeftaAddProperty(handle, 99, "P99", &value, 0),
            SEFTA_STREAM_FAILURE);
  DisarmAll();
  EXPECT_TRUE(capture.Has("iAppendObject Add Failed Array Full", 9, 5));
  EXPECT_EQ(handle->elements.count(), 40u);
  EXPECT_EQ(SeftaFindObject(handle, "P99", nullptr, 0), SEFTA_NOT_FOUND);

  // Records made by iNewElemObj (a read, an append) stay on the heap
  // and go with the collection as well.
  ElemObj* heap = iNewElemObj();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->inArena, 0);
  heap->kind = kElemBuffer;
  ASSERT_TRUE(handle->elements.SetAt(heap, 200));
  EXPECT_EQ(SeftaImpDeleteImpHandle(handle), SEFTA_OK);
}

}  // namespace
