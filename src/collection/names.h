// Name texts: ASCII case-insensitive comparison and lower-cased copies.
//
// Names are compared without regard to ASCII letter case everywhere (the
// caches, the scans, the workstation and folder matches), so a cached and a
// scanned lookup always agree.
#ifndef SEFTA_COLLECTION_NAMES_H_
#define SEFTA_COLLECTION_NAMES_H_

#include <cstddef>
#include <cstring>

namespace sefta::collection {

// <0, 0, >0 as strcmp, ignoring ASCII letter case. Both must be non-null.
int CompareNoCase(const char* a, const char* b);
// True when both are non-null and equal ignoring ASCII letter case.
bool EqualNoCase(const char* a, const char* b);
// A MemAlloc'd copy, lower-cased when `lower`; null for a null text or when
// memory is short. Release with MemFree.
char* CopyName(const char* text, bool lower);
// The same into `buffer` when the text and its terminator fit its `size`
// bytes, so that a short name needs no block; a longer one is copied as
// CopyName does. Release a result other than `buffer` with MemFree.
char* CopyName(const char* text, bool lower, char* buffer, size_t size);

// The key a lookup or an add hands the caches for a name: a copy of the
// name, lower-cased when asked, in a buffer of its own for names shorter
// than kStackBytes bytes, on the heap (MemAlloc) for longer ones, so that
// only those can fail for memory.
class NameKey {
 public:
  static constexpr size_t kStackBytes = 256;

  NameKey() = default;
  ~NameKey() {
    if (heap_ != nullptr) Release();
  }
  NameKey(const NameKey&) = delete;
  NameKey& operator=(const NameKey&) = delete;

  // Makes the key of `name`; a null name makes no key. false when the key
  // needs a heap copy and memory is short (no key then).
  bool Make(const char* name, bool lower);
  // The same for a key that is only compared without regard to letter
  // case, as every lookup compares (the caches, the scan): a short name is
  // its own key, as its copy would read alike, and is only measured.
  bool MakeForLookup(const char* name, bool lower) {
    if (heap_ != nullptr) Release();
    text_ = name;
    size_ = 0;
    if (name == nullptr) return true;
    size_ = strnlen(name, kStackBytes);
    return size_ < kStackBytes || Make(name, lower);
  }

  // The key, zero-terminated, or null.
  const char* get() const { return text_; }
  // Its length in bytes, without the terminator.
  size_t size() const { return size_; }

 private:
  void Release();

  const char* text_ = nullptr;
  size_t size_ = 0;
  char* heap_ = nullptr;  // a heap copy, owned
  char stack_[kStackBytes];
};

}  // namespace sefta::collection

#endif  // SEFTA_COLLECTION_NAMES_H_
