// A private heap on the C heap: each block carries a header that links it
// into its heap's list, so PrivateHeapDestroy can release every block still
// allocated. One mutex per heap makes the calls safe from several threads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "os/private_heap.h"

namespace sefta::os {
namespace {

struct Heap;

// Placed in front of every block; its size keeps the block aligned for any
// type, as malloc's blocks are.
struct alignas(alignof(std::max_align_t)) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  Heap* owner;
};

struct Heap {
  std::mutex mutex;
  BlockHeader* first = nullptr;

  void Link(BlockHeader* block) {
    block->owner = this;
    block->prev = nullptr;
    block->next = first;
    if (first != nullptr) first->prev = block;
    first = block;
  }
  void Unlink(BlockHeader* block) {
    if (block->prev != nullptr) {
      block->prev->next = block->next;
    } else {
      first = block->next;
    }
    if (block->next != nullptr) block->next->prev = block->prev;
  }
};

inline BlockHeader* HeaderOf(void* block) {
  return static_cast<BlockHeader*>(block) - 1;
}

inline bool SizeFits(size_t size) {
  return size <= SIZE_MAX - sizeof(BlockHeader);
}

}  // namespace

HeapHandle PrivateHeapCreate() { return new (std::nothrow) Heap(); }

void PrivateHeapDestroy(HeapHandle handle) {
  Heap* heap = static_cast<Heap*>(handle);
  if (heap == nullptr) return;
  BlockHeader* block = heap->first;
  while (block != nullptr) {
    BlockHeader* next = block->next;
    std::free(block);
    block = next;
  }
  delete heap;
}

void* PrivateHeapAlloc(HeapHandle handle, size_t size) {
  Heap* heap = static_cast<Heap*>(handle);
  if (heap == nullptr || !SizeFits(size)) return nullptr;
  auto* block =
      static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (block == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(heap->mutex);
  heap->Link(block);
  return block + 1;
}

void* PrivateHeapReAlloc(HeapHandle handle, void* block, size_t size) {
  Heap* heap = static_cast<Heap*>(handle);
  if (block == nullptr) return PrivateHeapAlloc(handle, size);
  if (heap == nullptr || !SizeFits(size)) return nullptr;
  BlockHeader* header = HeaderOf(block);
  std::lock_guard<std::mutex> hold(heap->mutex);
  if (header->owner != heap) return nullptr;  // not one of this heap's
  // The block may move, so its neighbours' links are redone under the lock.
  heap->Unlink(header);
  auto* moved = static_cast<BlockHeader*>(
      std::realloc(header, sizeof(BlockHeader) + size));
  if (moved == nullptr) {
    heap->Link(header);  // realloc left the old block as it was
    return nullptr;
  }
  heap->Link(moved);
  return moved + 1;
}

void PrivateHeapFree(HeapHandle handle, void* block) {
  Heap* heap = static_cast<Heap*>(handle);
  if (heap == nullptr || block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  std::lock_guard<std::mutex> hold(heap->mutex);
  if (header->owner != heap) return;  // not one of this heap's
  heap->Unlink(header);
  header->owner = nullptr;
  std::free(header);
}

}  // namespace sefta::os
