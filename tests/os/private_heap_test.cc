/*
 * Exercises a heap whose blocks are tied to a handle: they are allocated, resized and freed
 * through it, and whatever is left goes when the handle is destroyed. The tests check that
 * contents and alignment survive a resize, that a null heap or null block is tolerated, and that
 * several threads can share one handle. In each test with a real heap, destroy comes last, after
 * all use of its blocks.
 */
#include "os/private_heap.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool Aligned(void* block) {
  return reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t) == 0;
}

TEST(PrivateHeap, ReAllocKeepsTheBytesAndMovesFreely) {
  sefta::os::HeapHandle heap = sefta::os::PrivateHeapCreate();
  ASSERT_NE(nullptr, heap);

  // A null block asks for a new one, as realloc does.
  auto* block = static_cast<unsigned char*>(
      sefta::os::PrivateHeapReAlloc(heap, nullptr, 16));
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i);
  // Other blocks around it, so the list links are exercised when it moves.
  void* before = sefta::os::PrivateHeapAlloc(heap, 8);
  // Two growing steps and then a shrink from 1 MiB to 24 bytes. Even the smallest size covers the
  // 16 patterned bytes, so they must survive each step. The returned pointer replaces the old one,
  // as the block may have moved.
  for (size_t size : {size_t{4096}, size_t{1 << 20}, size_t{24}}) {
    block = static_cast<unsigned char*>(
        sefta::os::PrivateHeapReAlloc(heap, block, size));
    ASSERT_NE(nullptr, block);
    EXPECT_TRUE(Aligned(block));
    for (int i = 0; i < 16; ++i) ASSERT_EQ(i, block[i]) << size;
  }
  void* after = sefta::os::PrivateHeapAlloc(heap, 0);  // a valid empty block
  EXPECT_NE(nullptr, after);
  EXPECT_TRUE(Aligned(before) && Aligned(after));

  sefta::os::PrivateHeapFree(heap, before);
  sefta::os::PrivateHeapFree(heap, nullptr);
  sefta::os::PrivateHeapFree(heap, block);
  sefta::os::PrivateHeapFree(heap, after);
  sefta::os::PrivateHeapDestroy(heap);
}

TEST(PrivateHeap, DestroyReleasesEveryBlockStillAllocated) {
  // The leak checker of the sanitizer build holds this test.
  sefta::os::HeapHandle heap = sefta::os::PrivateHeapCreate();
  ASSERT_NE(nullptr, heap);
  for (int i = 0; i < 100; ++i) {
    void* block = sefta::os::PrivateHeapAlloc(heap, 64 + i);
    ASSERT_NE(nullptr, block);
    std::memset(block, 0xAA, 64 + i);
    // Frees i = 0, 3, ..., 99, which is 34 of the 100 blocks, so destroy meets 66 live blocks with
    // gaps between them.
    if (i % 3 == 0) sefta::os::PrivateHeapFree(heap, block);
  }
  sefta::os::PrivateHeapDestroy(heap);
}

TEST(PrivateHeap, NullHeapGivesNoMemoryAndFreesNothing) {
  EXPECT_EQ(nullptr, sefta::os::PrivateHeapAlloc(nullptr, 16));
  EXPECT_EQ(nullptr, sefta::os::PrivateHeapReAlloc(nullptr, nullptr, 16));
  int local = 0;
  sefta::os::PrivateHeapFree(nullptr, &local);  // not touched
  sefta::os::PrivateHeapDestroy(nullptr);
}

TEST(PrivateHeap, OneHeapServesSeveralThreads) {
  sefta::os::HeapHandle heap = sefta::os::PrivateHeapCreate();
  ASSERT_NE(nullptr, heap);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([heap] {
      std::vector<void*> blocks;
      for (int i = 0; i < 2000; ++i) {
        blocks.push_back(sefta::os::PrivateHeapAlloc(heap, 32));
        // Works on pairs: at i = 1, block 0 grows from 32 to 96 bytes and block 1 is freed. After
        // 2000 rounds each thread leaves 1000 live blocks, 4000 in all.
        if (i % 2 == 1) {
          blocks[i - 1] =
              sefta::os::PrivateHeapReAlloc(heap, blocks[i - 1], 96);
          sefta::os::PrivateHeapFree(heap, blocks[i]);
          blocks[i] = nullptr;
        }
      }
      // Half are left for PrivateHeapDestroy.
    });
  }
  // Every thread must be finished before the heap goes, since they all use the same handle.
  for (std::thread& thread : threads) thread.join();
  sefta::os::PrivateHeapDestroy(heap);
}

}  // namespace
