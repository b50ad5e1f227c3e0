// The allocation hook of the memory measure: the program's own malloc,
// calloc, realloc, free and aligned allocations forward to the C library and
// keep a count of the live heap. The shared libraries (libsefta, libstdc++'s
// operator new) bind to them too, so every block of both sides is counted.
#ifndef SEFTA_BENCH_SUPPORT_ALLOC_COUNTER_H_
#define SEFTA_BENCH_SUPPORT_ALLOC_COUNTER_H_

#include <cstdint>

namespace sefta_bench {

struct HeapCount {
  // Bytes of the live blocks as the allocator keeps them: each block's
  // usable size and its 8-byte chunk header.
  int64_t bytes;
  int64_t blocks;
};

HeapCount LiveHeap();

}  // namespace sefta_bench

#endif  // SEFTA_BENCH_SUPPORT_ALLOC_COUNTER_H_
