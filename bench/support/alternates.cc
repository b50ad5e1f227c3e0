#include "support/alternates.h"

#include <cstdio>
#include <cstdlib>

namespace sefta_bench {

namespace {

// The first property id of each collection: variant 1 gives every property
// another id, so that its bytes differ from variant 0's at the same size.
// Ids of seven digits have the same size in the message too (a varint of
// three bytes), so that neither side's record changes its size between
// saves.
int64_t IdBase(int variant) { return (variant + 1) * 1000000; }

}  // namespace

std::string CollectionBytes(ImpHandle handle) {
  void* buffer = nullptr;
  uint32_t size = 0;
  Check(SeftaSerialize(handle, &buffer, &size), "SeftaSerialize");
  std::string bytes(static_cast<const char*>(buffer), size);
  SeftaFree(buffer, size);
  return bytes;
}

ImpHandle StoredCollection(int variant) {
  Properties properties(static_cast<uint32_t>(RunSizes().storeCount));
  ImpHandle handle = SeftaImpCreateImpHandle();
  const int64_t idBase = IdBase(variant);
  for (uint32_t i = 0; i < properties.values.size(); ++i) {
    Check(SeftaAddProperty(handle, idBase + i, properties.names[i].c_str(),
                           properties.values.at(i), kPropertyFlags),
          "SeftaAddProperty");
  }
  return handle;
}

Collection StoredMessage(int variant) {
  Properties properties(static_cast<uint32_t>(RunSizes().storeCount));
  return PropertiesMessage(properties, IdBase(variant));
}

Alternates::Alternates() {
  for (int v = 0; v < 2; ++v) {
    handles[v] = StoredCollection(v);
    bytes[v] = CollectionBytes(handles[v]);
    messages[v] = StoredMessage(v);
  }
  if (bytes[0].size() != bytes[1].size() || bytes[0] == bytes[1] ||
      messages[0].ByteSizeLong() != messages[1].ByteSizeLong()) {
    std::fprintf(stderr, "the two collections must differ at one size\n");
    std::exit(1);
  }
}

Alternates::~Alternates() {
  for (ImpHandle handle : handles) SeftaImpDeleteImpHandle(handle);
}

}  // namespace sefta_bench
