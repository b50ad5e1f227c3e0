/*
 * Defines the process's allocation functions over the C library's __libc_ entry points, so that
 * forwarding does not call back into these definitions. Two process-wide atomics hold the totals:
 * new blocks pass through Counted, freed ones through Uncount, and realloc applies the difference
 * itself. No size is stored; the allocator is asked again when a block leaves.
 */
#include "support/alloc_counter.h"

#include <errno.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

constexpr int64_t kChunkHeader = 8;

std::atomic<int64_t> g_bytes{0};
std::atomic<int64_t> g_blocks{0};

// On 64-bit glibc, malloc(24) has 24 usable bytes and so counts as 32.
int64_t Footprint(void* block) {
  return static_cast<int64_t>(malloc_usable_size(block)) + kChunkHeader;
}

void* Counted(void* block) {
  if (block != nullptr) {
    g_bytes.fetch_add(Footprint(block), std::memory_order_relaxed);
    g_blocks.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

void Uncount(void* block) {
  if (block == nullptr) return;
  g_bytes.fetch_sub(Footprint(block), std::memory_order_relaxed);
  g_blocks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

namespace sefta_bench {

HeapCount LiveHeap() {
  return {g_bytes.load(std::memory_order_relaxed),
          g_blocks.load(std::memory_order_relaxed)};
}

}  // namespace sefta_bench

extern "C" {

void* malloc(size_t size) { return Counted(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) {
  return Counted(__libc_calloc(count, size));
}

void* realloc(void* block, size_t size) {
  if (block == nullptr) return Counted(__libc_realloc(nullptr, size));
  // Measured before the call, since the old block may be gone afterwards.
  int64_t before = Footprint(block);
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr) {
    if (size == 0) {  // the block was freed
      g_bytes.fetch_sub(before, std::memory_order_relaxed);
      g_blocks.fetch_sub(1, std::memory_order_relaxed);
    }
    // With a nonzero size the old block is still allocated, so the totals stay.
    return nullptr;
  }
  g_bytes.fetch_add(Footprint(moved) - before, std::memory_order_relaxed);
  return moved;
}

void free(void* block) {
  // Uncounting comes first: the usable size can be read only while the block is allocated.
  Uncount(block);
  __libc_free(block);
}

void* memalign(size_t alignment, size_t size) {
  return Counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) {
  return Counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  // The mask test rejects what is not a power of two: 24 & 23 is 16. A failure leaves *out
  // unwritten.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  void* block = Counted(__libc_memalign(alignment, size));
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"
