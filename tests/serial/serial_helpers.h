// Helpers of the serialization tests: building collections, taking their
// bytes, and crafting input by hand.
#ifndef SEFTA_TESTS_SERIAL_SERIAL_HELPERS_H_
#define SEFTA_TESTS_SERIAL_SERIAL_HELPERS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "collection/collection.h"
#include "collection/objects.h"
#include "os/memory.h"
#include "base/test_hooks.h"
#include "sefta/sefta.h"
#include "support/collection_fixture.h"
#include "support/collection_objects.h"

namespace serialtest {

using Bytes = std::vector<uint8_t>;
namespace hooks = sefta::base::testhooks;

// A collection deleted at the end of the scope.
class Collection {
 public:
  Collection() : handle_(SeftaImpCreateImpHandle()) {}
  explicit Collection(ImpHandle handle) : handle_(handle) {}
  ~Collection() {
    if (handle_ != nullptr) SeftaImpDeleteImpHandle(handle_);
  }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ImpHandle get() const { return handle_; }
  operator ImpHandle() const { return handle_; }
  // For functions that store a new collection: what was held goes first.
  ImpHandle* out() {
    if (handle_ != nullptr) SeftaImpDeleteImpHandle(handle_);
    handle_ = nullptr;
    return &handle_;
  }

 private:
  ImpHandle handle_;
};

inline void AddProp(ImpHandle handle, int64_t id, const char* name,
                    int32_t value, uint32_t flags = 0) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  ASSERT_EQ(SeftaAddProperty(handle, id, name, &v, flags), 0) << name;
}

// Looks the group up by name by default: without a search bit the add
// marks a non-empty collection mixed.
inline void AddRes(ImpHandle handle, int64_t id, const char* name,
                   const char* workstation, uint32_t level,
                   uint32_t flags = SEFTA_SEARCH_BY_NAME) {
  ASSERT_EQ(SeftaAddRes(handle, id, name, workstation, level, flags), 0)
      << name;
}

// The collection's bytes (status 0 expected).
inline Bytes Serialize(ImpHandle handle) {
  const std::string bytes = SerializeCollection(handle);
  return Bytes(bytes.begin(), bytes.end());
}

// A C-heap copy, as SeftaAppend wants it.
inline void* HeapCopy(const Bytes& bytes) {
  void* copy = std::malloc(bytes.size());
  std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

// A heap copy of the first `size` bytes, exactly that long (so the
// sanitizers catch any read past it) and never null, also for no bytes.
inline std::unique_ptr<char[]> Exact(const Bytes& bytes, size_t size) {
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), bytes.data(), size);
  return copy;
}

inline void PutU32(Bytes& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void PutRun(Bytes& bytes, const Bytes& run) {
  bytes.insert(bytes.end(), run.begin(), run.end());
}

inline uint32_t GetU32(const Bytes& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// Offsets just after each element of well-formed bytes.
inline std::vector<size_t> ElementEnds(const Bytes& bytes) {
  std::vector<size_t> ends;
  size_t at = 1;
  while (at < bytes.size()) {
    uint8_t kind = bytes[at++];
    if (kind == sefta::collection::kElemBuffer) {
      at += 4 + GetU32(bytes, at);
    } else {
      for (uint32_t length = GetU32(bytes, at); ; length = GetU32(bytes, at)) {
        at += 4;
        if (length == 0) break;
        at += length;
      }
    }
    ends.push_back(at);
  }
  return ends;
}

// The repository text of the single object of a collection holding one
// property or resource: the bytes after the kind and the length.
inline Bytes ObjectText(const Bytes& serialized) {
  uint32_t length = GetU32(serialized, 2);
  return Bytes(serialized.begin() + 6, serialized.begin() + 6 + length);
}

inline sefta::collection::ElemObj* Element(ImpHandle handle, uint32_t slot) {
  return sefta::collection::ElementAt(handle, slot);
}

// Names of the primary objects in slot order, "<buffer>" for a buffer.
inline std::vector<std::string> Layout(ImpHandle handle) {
  std::vector<std::string> names;
  uint32_t slot = sefta::collection::PtrVector::kBeforeFirst;
  while (void* entry = handle->elements.Next(slot)) {
    auto* element = static_cast<sefta::collection::ElemObj*>(entry);
    if (element->kind == sefta::collection::kElemBuffer) {
      names.push_back("<buffer>");
    } else if (element->count == 0) {
      names.push_back("<empty>");
    } else {
      names.push_back(std::to_string(slot) + ":" + NameOf(element->objects[0]));
    }
  }
  return names;
}

// Checks that every repository object made during a test was released, and
// disarms the fault hooks.
using SerialTest = ObjectLeakTest;

}  // namespace serialtest

#endif  // SEFTA_TESTS_SERIAL_SERIAL_HELPERS_H_
