// Removing: every property of a collection of N, one by one by name in a
// fixed pseudo-random order (and in the order of the adds), against erasing
// from the baseline map. Building the collection is not timed. With the add
// and find measures this gives the growth of the per-operation cost from
// N = 100 to N = 1 000 000.
#include <memory>

#include "support/workload.h"

namespace sefta_bench {

namespace {

std::vector<uint32_t> Order(uint32_t n, bool inOrder) {
  if (!inOrder) return Shuffled(n, 13);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

void RemoveSefta(benchmark::State& state, uint32_t n, bool inOrder) {
  Properties properties(n);
  std::vector<uint32_t> order = Order(n, inOrder);
  for (auto _ : state) {
    state.PauseTiming();
    ImpHandle handle = SeftaImpCreateImpHandle();
    AddProperties(handle, properties);
    state.ResumeTiming();
    for (uint32_t i : order) {
      Check(SeftaRemoveProp(handle, i, properties.names[i].c_str(),
                            SEFTA_SEARCH_BY_NAME),
            "SeftaRemoveProp");
    }
    state.PauseTiming();
    SeftaImpDeleteImpHandle(handle);
    state.ResumeTiming();
  }
  SetOps(state, n);
}

void RemoveBaseline(benchmark::State& state, uint32_t n, bool inOrder) {
  Properties properties(n);
  std::vector<uint32_t> order = Order(n, inOrder);
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<PropertyMap>();
    BaselineAddProperties(*map, properties);
    state.ResumeTiming();
    for (uint32_t i : order) {
      auto found = map->find(std::string_view(properties.names[i]));
      if (found == map->end() || found->second.id != i) {
        Fail(state, "the baseline did not find the property");
        break;
      }
      map->erase(found);
    }
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  SetOps(state, n);
}

}  // namespace

void RegisterBenchmarks() {
  for (int64_t n : RunSizes().counts) {
    uint32_t count = static_cast<uint32_t>(n);
    for (bool inOrder : {false, true}) {
      const char* measure = inOrder ? "remove_property_in_order" : "remove_property";
      Register(measure, "sefta", n, [count, inOrder](benchmark::State& s) {
        RemoveSefta(s, count, inOrder);
      })->UseRealTime()->Unit(benchmark::kMicrosecond);
      Register(measure, "baseline", n, [count, inOrder](benchmark::State& s) {
        RemoveBaseline(s, count, inOrder);
      })->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace sefta_bench
