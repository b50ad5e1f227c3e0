// Adding: N properties with distinct names, and N resources joining groups
// of three workstations, against std::unordered_map holding the same fields.
// The time of one iteration is the creation of the collection (or map) and
// the N adds; releasing it is not timed.
#include <memory>

#include "support/workload.h"

namespace sefta_bench {

namespace {

void AddPropertiesSefta(benchmark::State& state, uint32_t n) {
  Properties properties(n);
  for (auto _ : state) {
    ImpHandle handle = SeftaImpCreateImpHandle();
    AddProperties(handle, properties);
    state.PauseTiming();
    SeftaImpDeleteImpHandle(handle);
    state.ResumeTiming();
  }
  SetOps(state, n);
}

void AddPropertiesBaseline(benchmark::State& state, uint32_t n) {
  Properties properties(n);
  for (auto _ : state) {
    auto map = std::make_unique<PropertyMap>();
    BaselineAddProperties(*map, properties);
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  SetOps(state, n);
}

void AddResourcesSefta(benchmark::State& state, uint32_t n) {
  std::vector<ResourceSpec> specs = Resources(n);
  for (auto _ : state) {
    ImpHandle handle = SeftaImpCreateImpHandle();
    AddResources(handle, specs);
    state.PauseTiming();
    SeftaImpDeleteImpHandle(handle);
    state.ResumeTiming();
  }
  SetOps(state, n);
}

void AddResourcesBaseline(benchmark::State& state, uint32_t n) {
  std::vector<ResourceSpec> specs = Resources(n);
  for (auto _ : state) {
    auto map = std::make_unique<ResourceMap>();
    for (const ResourceSpec& spec : specs) BaselineAddResource(*map, spec);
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
    Register("add_property", "sefta", n, [count](benchmark::State& s) {
      AddPropertiesSefta(s, count);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
    Register("add_property", "baseline", n, [count](benchmark::State& s) {
      AddPropertiesBaseline(s, count);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
    Register("add_resource", "sefta", n, [count](benchmark::State& s) {
      AddResourcesSefta(s, count);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
    Register("add_resource", "baseline", n, [count](benchmark::State& s) {
      AddResourcesBaseline(s, count);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace sefta_bench
