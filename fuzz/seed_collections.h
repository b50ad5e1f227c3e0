// The collections the fuzzers' seeds are made of: properties of several
// value kinds (one hidden, one joined), and resources with a group. Both
// the reader's seed maker and the stored-file fuzzer's base store use them.
#ifndef SEFTA_FUZZ_SEED_COLLECTIONS_H_
#define SEFTA_FUZZ_SEED_COLLECTIONS_H_

#include "sefta/sefta.h"

namespace sefta::fuzz {

// Adds the properties to `handle`; false when an add fails.
bool AddSeedProperties(ImpHandle handle);

// Adds the resources to `handle`; false when an add fails.
bool AddSeedResources(ImpHandle handle);

}  // namespace sefta::fuzz

#endif  // SEFTA_FUZZ_SEED_COLLECTIONS_H_
