// Name texts: ASCII case-insensitive comparison and lower-cased copies.
//
// Names are compared without regard to ASCII letter case everywhere (the
// caches, the scans, the workstation and folder matches), so a cached and a
// scanned lookup always agree.
#ifndef SEFTA_COLLECTION_NAMES_H_
#define SEFTA_COLLECTION_NAMES_H_

#include <cstddef>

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

}  // namespace sefta::collection

#endif  // SEFTA_COLLECTION_NAMES_H_
