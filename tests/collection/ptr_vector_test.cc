/*
 * Exercises a growable array of pointer slots in which one chosen pointer value marks a slot as
 * free. The tests drive it the way a caller does: FindFreeSlot picks a slot, SetAt occupies it,
 * RemoveAt or storing the empty value frees it, and the capacity follows in steps. Walk and
 * ExpectConsistent then read the vector back through Next, GetAt and the counters, so a count that
 * drifts from the slots shows up. Allocation failures are armed through hooks that outlive a
 * single vector, which is why they are disarmed again. Each vector is initialised before use and
 * destroyed at the end, before any private heap it lives on.
 */
#include "collection/ptr_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "os/private_heap.h"
#include "base/test_hooks.h"

namespace {

using sefta::base::testhooks::Site;
using sefta::collection::PtrVector;

// A distinct non-null pointer per number, never dereferenced.
void* Item(uintptr_t n) { return reinterpret_cast<void*>(0x1000 + n * 16); }

// Occupied slots, as Next reports them from before the first slot.
std::vector<uint32_t> Walk(const PtrVector& v) {
  std::vector<uint32_t> slots;
  // Next advances the slot it is given before it looks, so starting from this marker lets slot 0
  // be reported too.
  uint32_t slot = PtrVector::kBeforeFirst;
  while (v.Next(slot) != v.emptyValue()) slots.push_back(slot);
  // Next signals the end by returning the empty value and leaving the slot at the capacity; a walk
  // that stopped early would show here.
  EXPECT_EQ(v.capacity(), slot);
  return slots;
}

// Checks the invariants of the header: count matches the occupied slots and
// everything at or above capacity reads as empty.
void ExpectConsistent(const PtrVector& v) {
  uint32_t occupied = 0;
  for (uint32_t i = 0; i < v.capacity(); ++i) {
    if (v.GetAt(i) != v.emptyValue()) ++occupied;
  }
  EXPECT_EQ(occupied, v.count());
  // Both of these numbers lie outside the array: the first slot past its end and the marker that
  // walks start from. GetAt has to answer them with the empty value instead of reading memory.
  EXPECT_EQ(v.emptyValue(), v.GetAt(v.capacity()));
  EXPECT_EQ(v.emptyValue(), v.GetAt(PtrVector::kBeforeFirst));
}

// Gives each test a vector with null as the empty value, a step of 32 and no private heap, so the
// capacities expected below are multiples of 32 unless a cut by Resize makes them exact.
class PtrVectorTest : public ::testing::Test {
 protected:
  void SetUp() override { v_.Init(nullptr, 32, nullptr); }
  void TearDown() override {
    v_.Destroy();
    // Drops a failure that a test armed but did not use up, so that it cannot hit an allocation of
    // the next test.
    sefta::base::testhooks::DisarmAll();
  }
  void Fill(uint32_t from, uint32_t to) {
    // The range is half open: Fill(0, 3) occupies slots 0, 1 and 2. Item(i) goes into slot i, so a
    // moved element can be told from its value.
    for (uint32_t i = from; i < to; ++i) ASSERT_TRUE(v_.SetAt(Item(i), i));
  }

  PtrVector v_;
};

TEST(PtrVectorInit, StepBelowTenBecomesTen) {
  struct Case {
    uint32_t step;
    uint32_t expected;
  } cases[] = {{0, 10}, {1, 10}, {9, 10}, {10, 10}, {11, 11}, {32, 32}};
  for (const Case& c : cases) {
    PtrVector v;
    v.Init(nullptr, c.step, nullptr);
    EXPECT_EQ(c.expected, v.step()) << c.step;
    EXPECT_EQ(c.expected, v.capacity()) << c.step;
    EXPECT_EQ(0u, v.count());
    ExpectConsistent(v);
    v.Destroy();
    // Destroy leaves the capacity at 0, not at one step as Reset does.
    EXPECT_EQ(0u, v.capacity());
  }
}

TEST(PtrVectorInit, AnyEmptyValueMarksFreeSlots) {
  void* const kFree = reinterpret_cast<void*>(intptr_t{-1});
  PtrVector v;
  v.Init(kFree, 10, nullptr);
  EXPECT_EQ(kFree, v.GetAt(3));
  EXPECT_EQ(kFree, v.GetAt(500));

  // With another empty value, null is an ordinary pointer.
  ASSERT_TRUE(v.SetAt(nullptr, 4));
  EXPECT_EQ(1u, v.count());
  EXPECT_EQ(std::vector<uint32_t>{4}, Walk(v));
  uint32_t slot = 4;
  // The search starts at slot 4, which holds null. As null is not the empty value here, the slot
  // counts as occupied and the search goes on to 5.
  ASSERT_TRUE(v.FindFreeSlot(slot));
  EXPECT_EQ(5u, slot);

  ASSERT_TRUE(v.SetAt(kFree, 4));  // storing the empty value removes
  EXPECT_EQ(0u, v.count());
  EXPECT_TRUE(Walk(v).empty());
  v.Destroy();
}

TEST_F(PtrVectorTest, NextOnAnEmptyVectorEndsAtCapacity) {
  uint32_t slot = PtrVector::kBeforeFirst;
  EXPECT_EQ(nullptr, v_.Next(slot));
  EXPECT_EQ(32u, slot);
  EXPECT_EQ(nullptr, v_.Next(slot));  // again: still over, slot unchanged
  EXPECT_EQ(32u, slot);

  slot = 1000;  // beyond the capacity: left alone
  EXPECT_EQ(nullptr, v_.Next(slot));
  EXPECT_EQ(1000u, slot);
}

TEST_F(PtrVectorTest, NextVisitsOccupiedSlotsInOrder) {
  for (uint32_t s : {0u, 5u, 6u, 31u}) ASSERT_TRUE(v_.SetAt(Item(s), s));
  uint32_t slot = PtrVector::kBeforeFirst;
  for (uint32_t s : {0u, 5u, 6u, 31u}) {
    EXPECT_EQ(Item(s), v_.Next(slot));
    EXPECT_EQ(s, slot);
  }
  EXPECT_EQ(nullptr, v_.Next(slot));
  EXPECT_EQ(32u, slot);

  // A walk may start from any slot: the next occupied one after it.
  slot = 6;
  EXPECT_EQ(Item(31), v_.Next(slot));
  EXPECT_EQ(31u, slot);
}

TEST_F(PtrVectorTest, FindFreeSlotSearchesOnThenWrapsThenGrows) {
  struct Case {
    const char* name;
    std::vector<uint32_t> free;  // every other slot of 32 is occupied
    uint32_t start;
    uint32_t expected;
    uint32_t capacity;
  } cases[] = {
      {"only slot 5 free, from 20", {5}, 20, 5, 32},
      {"5 and 25 free, from 20", {5, 25}, 20, 25, 32},
      {"the start itself is free", {20}, 20, 20, 32},
      {"from before the first slot", {0, 7}, PtrVector::kBeforeFirst, 0, 32},
      {"from beyond the capacity", {7}, 100, 7, 32},
      {"full: the first new slot", {}, 20, 32, 64},
      {"full, from before the first", {}, PtrVector::kBeforeFirst, 32, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtrVector v;
    v.Init(nullptr, 32, nullptr);
    // Fills the whole first step, then frees just the listed slots. From 20 with 5 and 25 free,
    // the search meets 25 before it wraps; with only 5 free it runs to the end, wraps and finds 5.
    // With none free it adds a step, and slot 32 is the first new one.
    for (uint32_t i = 0; i < 32; ++i) ASSERT_TRUE(v.SetAt(Item(i), i));
    for (uint32_t f : c.free) v.RemoveAt(f);
    uint32_t slot = c.start;
    ASSERT_TRUE(v.FindFreeSlot(slot));
    EXPECT_EQ(c.expected, slot);
    EXPECT_EQ(c.capacity, v.capacity());
    // FindFreeSlot only names a slot; it stays free until SetAt stores something there.
    EXPECT_EQ(nullptr, v.GetAt(slot));
    ExpectConsistent(v);
    v.Destroy();
  }
}

TEST_F(PtrVectorTest, SetAtBeyondTheCapacityGrowsInWholeSteps) {
  ASSERT_TRUE(v_.SetAt(Item(1), 100));
  // The capacity becomes the first multiple of the step above the slot: 100 / 32 + 1 = 4 steps, or
  // 128. Slot 128 below needs a fifth step, 160.
  EXPECT_EQ(128u, v_.capacity());
  EXPECT_EQ(1u, v_.count());
  EXPECT_EQ(Item(1), v_.GetAt(100));
  ExpectConsistent(v_);

  // Replacing an occupied slot keeps the count.
  ASSERT_TRUE(v_.SetAt(Item(2), 100));
  EXPECT_EQ(1u, v_.count());
  EXPECT_EQ(Item(2), v_.GetAt(100));

  // At exactly the capacity: one more step.
  ASSERT_TRUE(v_.SetAt(Item(3), 128));
  EXPECT_EQ(160u, v_.capacity());
  EXPECT_EQ(2u, v_.count());
}

TEST_F(PtrVectorTest, SetAtOfTheEmptyValueRemoves) {
  Fill(0, 3);
  ASSERT_TRUE(v_.SetAt(nullptr, 1));
  EXPECT_EQ(2u, v_.count());
  EXPECT_EQ((std::vector<uint32_t>{0, 2}), Walk(v_));
  ASSERT_TRUE(v_.SetAt(nullptr, 1));     // already empty: no change
  ASSERT_TRUE(v_.SetAt(nullptr, 5000));  // beyond the capacity: ignored
  EXPECT_EQ(2u, v_.count());
  EXPECT_EQ(32u, v_.capacity());
}

TEST_F(PtrVectorTest, WildSlotNumbersAreRefusedWithoutAHugeArray) {
  Fill(0, 3);
  for (uint32_t slot : {PtrVector::kBeforeFirst, PtrVector::kMaxCapacity,
                        PtrVector::kMaxCapacity + 1}) {
    EXPECT_FALSE(v_.SetAt(Item(9), slot)) << slot;
    EXPECT_EQ(32u, v_.capacity());
    EXPECT_EQ(3u, v_.count());
  }
  // Growth rounds to a capacity strictly above the number asked for, so asking for the maximum
  // itself would already exceed it.
  EXPECT_FALSE(v_.Resize(PtrVector::kMaxCapacity));
  EXPECT_EQ(32u, v_.capacity());
  v_.RemoveAt(PtrVector::kBeforeFirst);  // ignored
  EXPECT_EQ(3u, v_.count());
}

// Capacity 64, step 32: the look-back covers slots 22 to 63. Each case
// occupies a blocker in that range; removing slot 60 must not shrink, and
// removing the blocker must.
TEST_F(PtrVectorTest, ShrinkWaitsForTheLastStepAndTenSlotsBefore) {
  for (uint32_t blocker : {22u, 25u, 31u, 32u, 45u, 63u}) {
    SCOPED_TRACE(blocker);
    PtrVector v;
    v.Init(nullptr, 32, nullptr);
    // Slots 0 to 21 lie just below the look-back range (64 - 32 - 10 = 22), so they must not hold
    // up the cut, and they must survive it.
    for (uint32_t i = 0; i < 22; ++i) ASSERT_TRUE(v.SetAt(Item(i), i));
    ASSERT_TRUE(v.SetAt(Item(60), 60));
    ASSERT_TRUE(v.SetAt(Item(blocker), blocker));
    ASSERT_EQ(64u, v.capacity());

    if (blocker != 60) v.RemoveAt(60);
    EXPECT_EQ(64u, v.capacity());
    v.RemoveAt(blocker);
    EXPECT_EQ(32u, v.capacity());
    EXPECT_EQ(22u, v.count());
    ExpectConsistent(v);
    v.Destroy();
  }
}

TEST_F(PtrVectorTest, ShrinkGivesBackOneStepPerCallAndNeverBelowOne) {
  ASSERT_TRUE(v_.SetAt(Item(1), 100));
  ASSERT_EQ(128u, v_.capacity());
  v_.RemoveAt(100);
  // RemoveAt tries a cut by itself. Slots 0 to 95 are empty as well, yet only one step goes: 128
  // becomes 96.
  EXPECT_EQ(96u, v_.capacity());
  v_.Shrink();
  EXPECT_EQ(64u, v_.capacity());
  v_.Shrink();
  EXPECT_EQ(32u, v_.capacity());
  v_.Shrink();
  EXPECT_EQ(32u, v_.capacity());
  EXPECT_EQ(0u, v_.count());
}

TEST_F(PtrVectorTest, ResizeRoundsGrowthUpAndCutsExactly) {
  struct Case {
    uint32_t n;
    uint32_t capacity;
    uint32_t count;  // slots 0..31 occupied before
  } cases[] = {
      {64, 96, 32},                // strictly above n
      {33, 64, 32}, {32, 32, 32},  // the same size: unchanged
      {20, 20, 20},  // a cut is exact and drops the cut slots from the count
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    PtrVector v;
    v.Init(nullptr, 32, nullptr);
    for (uint32_t i = 0; i < 32; ++i) ASSERT_TRUE(v.SetAt(Item(i), i));
    ASSERT_TRUE(v.Resize(c.n));
    EXPECT_EQ(c.capacity, v.capacity());
    EXPECT_EQ(c.count, v.count());
    ExpectConsistent(v);
    for (uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(Item(i), v.GetAt(i));
    // The vector stays usable after any resize.
    uint32_t slot = PtrVector::kBeforeFirst;
    // After the cut to 20 every slot is taken and the capacity is no multiple of the step; after
    // the cut to 0 there is no slot at all. The search has to grow the vector from either state.
    ASSERT_TRUE(v.FindFreeSlot(slot));
    ASSERT_TRUE(v.SetAt(Item(99), slot));
    EXPECT_EQ(c.count + 1, v.count());
    v.Destroy();
  }
}

TEST_F(PtrVectorTest, ResetReturnsToOneEmptyStep) {
  Fill(0, 10);
  ASSERT_TRUE(v_.SetAt(Item(1), 100));
  v_.Reset();
  EXPECT_EQ(32u, v_.capacity());
  EXPECT_EQ(0u, v_.count());
  EXPECT_TRUE(Walk(v_).empty());

  Fill(0, 5);
  v_.Reset();  // capacity equals step: the array is only cleared
  EXPECT_EQ(32u, v_.capacity());
  EXPECT_EQ(0u, v_.count());
  EXPECT_EQ(nullptr, v_.GetAt(0));
}

TEST_F(PtrVectorTest, SlotsNeverMoveAndFreedSlotsAreReused) {
  Fill(0, 40);
  // Capacity is 64 here, and slots 22 to 38 stay occupied within the look-back range, so these
  // removals cause no cut.
  for (uint32_t s : {3u, 17u, 39u}) v_.RemoveAt(s);

  uint32_t slot = PtrVector::kBeforeFirst;
  ASSERT_TRUE(v_.FindFreeSlot(slot));
  EXPECT_EQ(3u, slot);
  ASSERT_TRUE(v_.SetAt(Item(1000), slot));
  // The search resumes from slot 3, which was just filled again, and so reaches the next gap at
  // 17.
  ASSERT_TRUE(v_.FindFreeSlot(slot));
  EXPECT_EQ(17u, slot);

  for (uint32_t i = 0; i < 40; ++i) {
    if (i == 17 || i == 39) continue;
    EXPECT_EQ(i == 3 ? Item(1000) : Item(i), v_.GetAt(i)) << i;
  }
  EXPECT_EQ(38u, v_.count());
  ExpectConsistent(v_);
}

TEST_F(PtrVectorTest, GrowthWithoutMemoryLeavesTheVectorAsItWas) {
  Fill(0, 32);
  uint32_t slot = 7;
  sefta::base::testhooks::FailNth(Site::kAlloc, 1);
  EXPECT_FALSE(v_.FindFreeSlot(slot));
  // A failed search leaves the caller's slot number alone, so the caller must test the result
  // before using it.
  EXPECT_EQ(7u, slot);

  sefta::base::testhooks::FailNth(Site::kAlloc, 1);
  EXPECT_FALSE(v_.SetAt(Item(500), 40));

  sefta::base::testhooks::FailNth(Site::kAlloc, 1);
  EXPECT_FALSE(v_.Resize(100));
  sefta::base::testhooks::DisarmAll();

  EXPECT_EQ(32u, v_.capacity());
  EXPECT_EQ(32u, v_.count());
  EXPECT_EQ(nullptr, v_.GetAt(40));
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(Item(i), v_.GetAt(i));

  // With memory back, the same calls succeed.
  ASSERT_TRUE(v_.SetAt(Item(500), 40));
  EXPECT_EQ(64u, v_.capacity());
  EXPECT_EQ(33u, v_.count());
}

TEST_F(PtrVectorTest, ShrinkAndResetWithoutMemoryKeepTheElements) {
  Fill(0, 22);
  ASSERT_TRUE(v_.SetAt(Item(70), 70));
  ASSERT_EQ(96u, v_.capacity());

  // Fails every allocation from here on, not just one, so the cut in RemoveAt and the Reset below
  // both run without memory.
  sefta::base::testhooks::FailFrom(Site::kAlloc, 1);
  v_.RemoveAt(70);  // the cut cannot be had: the larger array stays
  EXPECT_EQ(96u, v_.capacity());
  EXPECT_EQ(22u, v_.count());
  v_.Reset();
  sefta::base::testhooks::DisarmAll();
  // Unlike the cut, Reset still comes down from 96 to one step when no new array can be had.
  EXPECT_EQ(32u, v_.capacity());
  EXPECT_EQ(0u, v_.count());
  ExpectConsistent(v_);
  Fill(0, 32);
  EXPECT_EQ(32u, v_.count());
}

TEST(PtrVectorMemory, InitWithoutMemoryGivesAnEmptyVectorThatCanGrowLater) {
  PtrVector v;
  sefta::base::testhooks::FailNth(Site::kAlloc, 1);
  v.Init(nullptr, 32, nullptr);
  sefta::base::testhooks::DisarmAll();
  EXPECT_EQ(0u, v.capacity());
  EXPECT_EQ(0u, v.count());
  uint32_t slot = PtrVector::kBeforeFirst;
  EXPECT_EQ(nullptr, v.Next(slot));
  EXPECT_EQ(0u, slot);

  ASSERT_TRUE(v.SetAt(Item(1), 0));
  // The step survives the failed Init, so the first store can allocate one whole step.
  EXPECT_EQ(32u, v.capacity());
  EXPECT_EQ(1u, v.count());
  v.Destroy();
}

TEST(PtrVectorMemory, LivesOnAPrivateHeap) {
  sefta::os::HeapHandle heap = sefta::os::PrivateHeapCreate();
  ASSERT_NE(nullptr, heap);
  PtrVector v;
  v.Init(nullptr, 32, &heap);
  ASSERT_EQ(32u, v.capacity());
  for (uint32_t i = 0; i < 300; ++i) {
    uint32_t slot = PtrVector::kBeforeFirst;
    ASSERT_TRUE(v.FindFreeSlot(slot));
    ASSERT_EQ(i, slot);
    ASSERT_TRUE(v.SetAt(Item(i), slot));
  }
  EXPECT_EQ(320u, v.capacity());
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(Item(i), v.GetAt(i));
  // Removing from the top makes a cut due each time the last step and the ten slots before it are
  // empty: at slot 278 the capacity goes from 320 to 288, at 246 to 256, and finally at 22 from 64
  // to 32.
  for (uint32_t i = 299; i >= 20; --i) v.RemoveAt(i);
  EXPECT_EQ(32u, v.capacity());
  EXPECT_EQ(20u, v.count());
  ExpectConsistent(v);
  // The array lies on the private heap, so the vector has to let go of it before the heap itself
  // is destroyed.
  v.Destroy();
  sefta::os::PrivateHeapDestroy(heap);
}

TEST(PtrVectorMemory, NullPrivateHeapHandleGivesNoMemory) {
  sefta::os::HeapHandle heap = nullptr;
  PtrVector v;
  // The pointer to the handle is not null, only the handle is. That differs from passing a null
  // pointer, which the other tests do to get ordinary memory: here each attempt to grow fails, and
  // the calls below must cope with a vector that has no array.
  v.Init(nullptr, 32, &heap);
  EXPECT_EQ(0u, v.capacity());
  EXPECT_EQ(32u, v.step());

  uint32_t slot = PtrVector::kBeforeFirst;
  EXPECT_FALSE(v.FindFreeSlot(slot));
  EXPECT_EQ(PtrVector::kBeforeFirst, slot);
  EXPECT_FALSE(v.SetAt(Item(1), 0));
  EXPECT_FALSE(v.Resize(10));
  EXPECT_EQ(0u, v.count());
  EXPECT_EQ(nullptr, v.GetAt(0));
  EXPECT_EQ(nullptr, v.Next(slot));
  v.RemoveAt(0);
  v.Reset();
  EXPECT_EQ(0u, v.capacity());
  v.Destroy();
}

}  // namespace
