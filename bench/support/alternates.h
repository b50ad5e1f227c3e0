// The two collections that the store's save measures alternate between:
// 100 properties (RunSizes().storeCount) of the same size whose ids
// differ, so that every save changes the record, with their bytes as the
// store keeps them and the same content as a message.
#ifndef SEFTA_BENCH_SUPPORT_ALTERNATES_H_
#define SEFTA_BENCH_SUPPORT_ALTERNATES_H_

#include <string>

#include "support/messages.h"

namespace sefta_bench {

// The bytes that SeftaSaveImpById stores for the collection.
std::string CollectionBytes(ImpHandle handle);

// The stored collection of `variant` (0 or 1) and the same content as a
// message.
ImpHandle StoredCollection(int variant = 0);
Collection StoredMessage(int variant = 0);

struct Alternates {
  Alternates();
  ~Alternates();
  Alternates(const Alternates&) = delete;
  Alternates& operator=(const Alternates&) = delete;
  ImpHandle handles[2] = {};
  std::string bytes[2];
  Collection messages[2];
};

}  // namespace sefta_bench

#endif  // SEFTA_BENCH_SUPPORT_ALTERNATES_H_
