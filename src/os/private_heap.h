// Private heaps, the optional store of a PtrVector.
//
// On Windows the Win32 heap functions (HeapCreate, HeapAlloc, HeapReAlloc,
// HeapFree, HeapDestroy, flags 0); elsewhere a small heap of our own that
// keeps track of its blocks, so that destroying the heap releases them all.
#ifndef SEFTA_OS_PRIVATE_HEAP_H_
#define SEFTA_OS_PRIVATE_HEAP_H_

#include <cstddef>

namespace sefta::os {

using HeapHandle = void*;

// The calls are safe from several threads; a null heap gives null and frees
// nothing.

// A new private heap, or null when memory is short.
HeapHandle PrivateHeapCreate();
// Releases the heap and every block still allocated from it; accepts null.
void PrivateHeapDestroy(HeapHandle heap);
// A block of `size` bytes aligned as malloc aligns, or null.
void* PrivateHeapAlloc(HeapHandle heap, size_t size);
// Resizes `block` (a null block: allocates one), keeping its bytes; null
// when memory is short, and `block` is then left as it was.
void* PrivateHeapReAlloc(HeapHandle heap, void* block, size_t size);
// Releases `block`, which came from `heap`; accepts null.
void PrivateHeapFree(HeapHandle heap, void* block);

}  // namespace sefta::os

#endif  // SEFTA_OS_PRIVATE_HEAP_H_
