// The Protocol Buffers side of the serialization and store measures: the
// content of a benchmark collection as a host would describe it in a
// message (bench/collection.proto), built once before the timed part.
#ifndef SEFTA_BENCH_SUPPORT_MESSAGES_H_
#define SEFTA_BENCH_SUPPORT_MESSAGES_H_

#include <cstdint>

#include "collection.pb.h"
#include "support/workload.h"

namespace sefta_bench {

// The same content as MixedCollection(n, mix).
Collection CollectionMessage(uint32_t n, Mix mix);

// The properties of `properties` with ids from `idBase` and no category,
// each an element of its own: the content of the store's collection.
Collection PropertiesMessage(Properties& properties, int64_t idBase);

}  // namespace sefta_bench

#endif  // SEFTA_BENCH_SUPPORT_MESSAGES_H_
