// A pointer vector grown step by step to thousands of slots: its capacity
// still grows one step at a time, but past PtrVector::kReserveFrom slots the
// array is allocated with room to spare, so most steps need no memory; the
// room goes again with the first cut.
#include <gtest/gtest.h>

#include <cstdint>

#include "collection/ptr_vector.h"
#include "base/test_hooks.h"

namespace {

using sefta::base::testhooks::Site;
using sefta::collection::PtrVector;

void* Item(uintptr_t n) { return reinterpret_cast<void*>(0x1000 + n * 16); }

class PtrVectorGrowthTest : public ::testing::Test {
 protected:
  void SetUp() override { v_.Init(nullptr, 32, nullptr); }
  void TearDown() override {
    sefta::base::testhooks::DisarmAll();
    v_.Destroy();
  }
  // Adds an element the way a collection does: the next free slot.
  uint32_t Append(uintptr_t n) {
    uint32_t slot = v_.count();
    EXPECT_TRUE(v_.FindFreeSlot(slot));
    EXPECT_TRUE(v_.SetAt(Item(n), slot));
    return slot;
  }

  PtrVector v_;
};

TEST_F(PtrVectorGrowthTest, LargeVectorGrowsByStepsAndKeepsEverySlot) {
  constexpr uint32_t kCount = 5000;
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(Append(i), i);
    // The capacity is the step multiple just above the last slot.
    ASSERT_EQ(v_.capacity(), (i / 32 + 1) * 32) << i;
  }
  EXPECT_EQ(v_.count(), kCount);
  for (uint32_t i = 0; i < v_.capacity(); ++i) {
    ASSERT_EQ(v_.GetAt(i), i < kCount ? Item(i) : nullptr) << i;
  }
}

TEST_F(PtrVectorGrowthTest, StepsWithinTheSpareRoomNeedNoMemory) {
  // Grow until a growth past kReserveFrom has just allocated.
  uint32_t n = 0;
  while (v_.capacity() <= PtrVector::kReserveFrom) Append(n++);
  while (v_.count() < v_.capacity()) Append(n++);
  const uint32_t reserved = v_.capacity();
  Append(n++);  // this growth allocates a quarter more than it needs
  ASSERT_EQ(v_.capacity(), reserved + 32);

  // The next steps come out of that room: they succeed without memory.
  sefta::base::testhooks::FailFrom(Site::kAlloc, 1);
  for (int step = 0; step < 5; ++step) {
    while (v_.count() < v_.capacity()) Append(n++);
    uint32_t slot = v_.count();
    ASSERT_TRUE(v_.FindFreeSlot(slot)) << "step " << step;
    ASSERT_TRUE(v_.SetAt(Item(n++), slot));
  }
  // Emptying the last step and the ten slots before it makes a cut due. A
  // cut gives the room back, so it needs memory: without, the array stays.
  const uint32_t before = v_.capacity();
  const uint32_t kept = before - 32 - 10;
  for (uint32_t i = kept; i < before; ++i) v_.RemoveAt(i);
  EXPECT_EQ(v_.capacity(), before);
  sefta::base::testhooks::DisarmAll();
  v_.Shrink();
  EXPECT_EQ(v_.capacity(), before - 32);
  EXPECT_EQ(v_.count(), kept);
  for (uint32_t i = 0; i < v_.capacity(); ++i) {
    ASSERT_EQ(v_.GetAt(i) != nullptr, i < kept) << i;
  }
}

}  // namespace
