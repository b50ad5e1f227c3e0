// Private heaps on Windows are the system's own heaps; destroying one
// releases every block allocated from it.
#include <windows.h>

#include "os/private_heap.h"

namespace sefta::os {

HeapHandle PrivateHeapCreate() { return ::HeapCreate(0, 0, 0); }

void PrivateHeapDestroy(HeapHandle heap) {
  if (heap != nullptr) ::HeapDestroy(heap);
}

void* PrivateHeapAlloc(HeapHandle heap, size_t size) {
  if (heap == nullptr) return nullptr;
  return ::HeapAlloc(heap, 0, size);
}

void* PrivateHeapReAlloc(HeapHandle heap, void* block, size_t size) {
  if (heap == nullptr) return nullptr;
  // HeapReAlloc refuses a null block; as realloc does, it means a new one.
  if (block == nullptr) return ::HeapAlloc(heap, 0, size);
  return ::HeapReAlloc(heap, 0, block, size);
}

void PrivateHeapFree(HeapHandle heap, void* block) {
  if (heap != nullptr && block != nullptr) ::HeapFree(heap, 0, block);
}

}  // namespace sefta::os
