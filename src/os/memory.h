// The library's C-heap allocation functions.
//
// Every allocation the library makes for its own records and for buffers it
// hands to callers goes through these, so that the test hooks can make the
// n-th allocation fail. Buffers handed to callers come from the C runtime
// heap (malloc), so SeftaFree and a host's free() both release them.
#ifndef SEFTA_OS_MEMORY_H_
#define SEFTA_OS_MEMORY_H_

#include <cstddef>
#include <new>
#include <utility>

namespace sefta::os {

// malloc / calloc / realloc that answer null when the allocation test hook
// says so. MemFree accepts null.
void* MemAlloc(size_t size);
void* MemCalloc(size_t count, size_t size);
void* MemRealloc(void* block, size_t size);
void MemFree(void* block);

// For a pool that hands out blocks of its own from larger slabs: MemMayAlloc
// asks the allocation test hook as a MemAlloc of one block would (false:
// this block fails), and MemAllocSlab allocates a slab without asking it,
// so that a pool adds no calls to the count a test arms and fails exactly
// the blocks a MemAlloc each would have failed. Release slabs with MemFree.
bool MemMayAlloc();
void* MemAllocSlab(size_t size);

// A copy of a zero-terminated text on the C heap; null for a null text or
// when memory is short.
char* MemStrdup(const char* text);

// Constructs a T in MemAlloc'd memory; null when memory is short. T's
// constructor must not throw.
template <class T, class... Args>
T* MemNew(Args&&... args) {
  void* block = MemAlloc(sizeof(T));
  if (block == nullptr) return nullptr;
  return new (block) T(std::forward<Args>(args)...);
}

// Ends and releases what MemNew made; null is accepted.
template <class T>
void MemDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  MemFree(object);
}

}  // namespace sefta::os

#endif  // SEFTA_OS_MEMORY_H_
