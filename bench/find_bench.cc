// Finding: a property by name and a resource group by id while the caches
// answer, and the scanning lookup of a mixed collection (one that holds an
// appended buffer), against the baseline's find. One iteration is one find,
// of a key taken in a fixed pseudo-random order.
#include <memory>

#include "support/workload.h"

namespace sefta_bench {

namespace {

// The order of the keys a find asks for: a fixed pseudo-random order, or
// the order of the adds (where memory is visited in the order it was
// allocated, so that the cost of the operation shows apart from the
// latency of main memory).
std::vector<uint32_t> Order(uint32_t n, bool inOrder, uint32_t seed) {
  if (!inOrder) return Shuffled(n, seed);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

void FindPropertySefta(benchmark::State& state, uint32_t n, bool mixed,
                       bool inOrder = false) {
  Properties properties(n);
  ImpHandle handle = SeftaImpCreateImpHandle();
  AddProperties(handle, properties);
  if (mixed) {
    // An appended buffer makes the collection scan its lookups.
    ImpHandle other = SeftaImpCreateImpHandle();
    VARIANT value;
    VariantInit(&value);
    Check(SeftaAddProperty(other, 0, "appended", &value, kPropertyFlags),
          "SeftaAddProperty");
    void* buffer = nullptr;
    uint32_t size = 0;
    Check(SeftaSerialize(other, &buffer, &size), "SeftaSerialize");
    Check(SeftaAppend(handle, buffer, size, 0), "SeftaAppend");
    SeftaImpDeleteImpHandle(other);
  }
  std::vector<uint32_t> order = Order(n, inOrder, 7);
  size_t next = 0;
  for (auto _ : state) {
    uint32_t i = order[next];
    next = next + 1 == order.size() ? 0 : next + 1;
    char* name = const_cast<char*>(properties.names[i].c_str());
    int64_t id = 0;
    VARIANT value;
    VariantInit(&value);
    SeftaStatus status =
        SeftaFindProp(handle, &name, &id, &value, SEFTA_SEARCH_BY_NAME);
    if (status != SEFTA_OK || id != i) {
      Fail(state, "SeftaFindProp did not find the property");
      break;
    }
    VariantClear(&value);
    benchmark::DoNotOptimize(id);
  }
  SeftaImpDeleteImpHandle(handle);
  SetOps(state, 1);
}

void FindPropertyBaseline(benchmark::State& state, uint32_t n,
                          bool inOrder = false) {
  Properties properties(n);
  PropertyMap map;
  BaselineAddProperties(map, properties);
  std::vector<uint32_t> order = Order(n, inOrder, 7);
  size_t next = 0;
  for (auto _ : state) {
    uint32_t i = order[next];
    next = next + 1 == order.size() ? 0 : next + 1;
    const char* name = properties.names[i].c_str();
    auto found = map.find(std::string_view(name));
    if (found == map.end()) {
      Fail(state, "the baseline did not find the property");
      break;
    }
    int64_t id = found->second.id;
    VARIANT value;
    VariantInit(&value);
    VariantCopy(&value, &found->second.value);
    VariantClear(&value);
    benchmark::DoNotOptimize(id);
  }
  SetOps(state, 1);
}

}  // namespace

void RegisterBenchmarks() {
  for (int64_t n : RunSizes().counts) {
    uint32_t count = static_cast<uint32_t>(n);
    Register("find_property_by_name", "sefta", n, [count](benchmark::State& s) {
      FindPropertySefta(s, count, false);
    })->UseRealTime();
    Register("find_property_by_name", "baseline", n,
             [count](benchmark::State& s) { FindPropertyBaseline(s, count); })
        ->UseRealTime();
    Register("find_property_in_order", "sefta", n,
             [count](benchmark::State& s) {
               FindPropertySefta(s, count, false, true);
             })
        ->UseRealTime();
    Register("find_property_in_order", "baseline", n,
             [count](benchmark::State& s) {
               FindPropertyBaseline(s, count, true);
             })
        ->UseRealTime();
    Register("find_resource_by_id", "sefta", n, [count](benchmark::State& s) {
      FindResourceSefta(s, count);
    })->UseRealTime();
    Register("find_resource_by_id", "baseline", n,
             [count](benchmark::State& s) { FindResourceBaseline(s, count); })
        ->UseRealTime();
  }
  for (int64_t n : RunSizes().scanCounts) {
    uint32_t count = static_cast<uint32_t>(n);
    Register("find_scanning", "sefta", n, [count](benchmark::State& s) {
      FindPropertySefta(s, count, true);
    })->UseRealTime();
    Register("find_scanning", "baseline", n, [count](benchmark::State& s) {
      FindPropertyBaseline(s, count);
    })->UseRealTime();
  }
}

}  // namespace sefta_bench
