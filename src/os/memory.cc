/*
 * Puts a test-hook check in front of the C runtime heap, so that a refusal by the hook looks to
 * callers like a real shortage; slabs bypass the check, and text copies meet it through MemAlloc.
 */
#include "os/memory.h"

#include <cstdlib>
#include <cstring>

#include "base/test_hooks.h"

namespace sefta::os {

using base::testhooks::ShouldFail;
using base::testhooks::Site;

// malloc(0) may answer null, which callers would take for a shortage; one
// byte keeps "null means no memory" true.
void* MemAlloc(size_t size) {
  if (ShouldFail(Site::kAlloc, "MemAlloc")) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* MemCalloc(size_t count, size_t size) {
  if (ShouldFail(Site::kAlloc, "MemCalloc")) return nullptr;
  if (count == 0 || size == 0) return std::calloc(1, 1);
  return std::calloc(count, size);
}

void* MemRealloc(void* block, size_t size) {
  // A refusal here, as a failed realloc, leaves `block` allocated and still the caller's.
  if (ShouldFail(Site::kAlloc, "MemRealloc")) return nullptr;
  return std::realloc(block, size == 0 ? 1 : size);
}

void MemFree(void* block) { std::free(block); }

// Gives the hook MemAlloc's own site and name, so both count alike.
bool MemMayAlloc() { return !ShouldFail(Site::kAlloc, "MemAlloc"); }

void* MemAllocSlab(size_t size) { return std::malloc(size == 0 ? 1 : size); }

char* MemStrdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(MemAlloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

}  // namespace sefta::os
