// Memory: the heap taken by an empty collection, and per property (and per
// resource in groups of three) at N = 100 000, counted by the allocation
// hook (support/alloc_counter.h), against the baseline maps. The figures are
// counters ("bytes", "bytes_per_object"); the timings mean nothing here.
#include <cstdio>
#include <memory>

#include "support/alloc_counter.h"
#include "support/workload.h"

namespace sefta_bench {

namespace {

// A reading of everything live in the process at that moment, so only the difference of two
// readings means anything. Whatever is allocated or freed between the two ends up in the figure.
int64_t LiveBytes() { return LiveHeap().bytes; }

// With `objects` 0 the division is skipped and both counters carry the whole figure, as the empty
// measures need. Otherwise 12 800 000 bytes over 100 000 objects give 128 per object.
void Report(benchmark::State& state, int64_t bytes, int64_t objects) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_object"] =
      objects > 0 ? static_cast<double>(bytes) / objects
                  : static_cast<double>(bytes);
  SetOps(state, 1);
}

void EmptySefta(benchmark::State& state) {
  // The first collection opens the library's repository project, once per
  // process; that is not the collection's memory.
  SeftaImpDeleteImpHandle(SeftaImpCreateImpHandle());
  // Declared outside the loop because the report comes after it; each iteration overwrites the
  // figure, so the last one is reported.
  int64_t bytes = 0;
  for (auto _ : state) {
    int64_t before = LiveBytes();
    ImpHandle handle = SeftaImpCreateImpHandle();
    // Read while the collection is still alive: once it is deleted, the difference would no longer
    // show what it holds.
    bytes = LiveBytes() - before;
    SeftaImpDeleteImpHandle(handle);
  }
  Report(state, bytes, 0);
}

void EmptyBaseline(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    int64_t before = LiveBytes();
    // Allocated with new between the two readings, so the map object itself counts, as everything
    // the library allocates for its handle does.
    auto* map = new PropertyMap;
    bytes = LiveBytes() - before;
    delete map;
  }
  Report(state, bytes, 0);
}

void PropertiesSefta(benchmark::State& state, uint32_t n) {
  SeftaImpDeleteImpHandle(SeftaImpCreateImpHandle());
  // The source names and values are built before the first reading, so the figure holds only what
  // the adds leave allocated.
  Properties properties(n);
  int64_t bytes = 0;
  for (auto _ : state) {
    ImpHandle handle = SeftaImpCreateImpHandle();
    // Taken after the collection exists: its fixed cost belongs to memory_empty and is not spread
    // over the properties.
    int64_t before = LiveBytes();
    AddProperties(handle, properties);
    bytes = LiveBytes() - before;
    SeftaImpDeleteImpHandle(handle);
  }
  Report(state, bytes, n);
}

void PropertiesBaseline(benchmark::State& state, uint32_t n) {
  Properties properties(n);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto map = std::make_unique<PropertyMap>();
    int64_t before = LiveBytes();
    BaselineAddProperties(*map, properties);
    // The map is released at the end of the iteration's scope, after this reading. Tables that
    // grew during the adds are therefore part of the figure.
    bytes = LiveBytes() - before;
  }
  Report(state, bytes, n);
}

// The properties of the second memory measure: a 12-character name
// ("prop.0000042") and a VT_I4 value each, as the small settings most
// collections hold.
struct SmallProperties {
  explicit SmallProperties(uint32_t n) : values(n) {
    names.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Seven digits is a minimum width: five characters, ten digits for the largest uint32_t and
      // the terminating zero fill the 16 bytes exactly.
      char text[16];
      std::snprintf(text, sizeof text, "prop.%07u", i);
      names.emplace_back(text);
      VARIANT* v = values.at(i);
      // Releases whatever the slot owns before its type is overwritten; afterwards nothing would
      // know to free it.
      VariantClear(v);
      V_VT(v) = VT_I4;
      V_I4(v) = static_cast<int32_t>(i);
    }
  }
  std::vector<std::string> names;
  Values values;
};

void SmallPropertiesSefta(benchmark::State& state, uint32_t n) {
  SeftaImpDeleteImpHandle(SeftaImpCreateImpHandle());
  SmallProperties properties(n);
  int64_t bytes = 0;
  for (auto _ : state) {
    ImpHandle handle = SeftaImpCreateImpHandle();
    int64_t before = LiveBytes();
    // Name and value share the index `i`, which is also the property's id; the baseline is given
    // the same triples.
    for (uint32_t i = 0; i < n; ++i) {
      Check(SeftaAddProperty(handle, i, properties.names[i].c_str(),
                             properties.values.at(i), kPropertyFlags),
            "SeftaAddProperty");
    }
    bytes = LiveBytes() - before;
    SeftaImpDeleteImpHandle(handle);
  }
  Report(state, bytes, n);
}

void SmallPropertiesBaseline(benchmark::State& state, uint32_t n) {
  SmallProperties properties(n);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto map = std::make_unique<PropertyMap>();
    int64_t before = LiveBytes();
    for (uint32_t i = 0; i < n; ++i) {
      BaselineAddProperty(*map, i, properties.names[i].c_str(),
                          *properties.values.at(i),
                          static_cast<int32_t>(kPropertyFlags));
    }
    bytes = LiveBytes() - before;
  }
  Report(state, bytes, n);
}

void ResourcesSefta(benchmark::State& state, uint32_t n) {
  SeftaImpDeleteImpHandle(SeftaImpCreateImpHandle());
  std::vector<ResourceSpec> specs = Resources(n);
  int64_t bytes = 0;
  for (auto _ : state) {
    ImpHandle handle = SeftaImpCreateImpHandle();
    int64_t before = LiveBytes();
    AddResources(handle, specs);
    bytes = LiveBytes() - before;
    SeftaImpDeleteImpHandle(handle);
  }
  // Divided by resources, not by groups, so what a group costs is shared among its members: 96
  // bytes per full group of three would show as 32 per resource.
  Report(state, bytes, n);
}

void ResourcesBaseline(benchmark::State& state, uint32_t n) {
  std::vector<ResourceSpec> specs = Resources(n);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto map = std::make_unique<ResourceMap>();
    int64_t before = LiveBytes();
    for (const ResourceSpec& spec : specs) BaselineAddResource(*map, spec);
    bytes = LiveBytes() - before;
  }
  Report(state, bytes, n);
}

}  // namespace

// One iteration is fixed for each measure: the figure comes from heap readings, so the repeats the
// benchmark library would choose for stable timing would only rebuild the same collection.
void RegisterBenchmarks() {
  Register("memory_empty", "sefta", 0, EmptySefta)->Iterations(1);
  Register("memory_empty", "baseline", 0, EmptyBaseline)->Iterations(1);
  int64_t n = RunSizes().memoryCount;
  uint32_t count = static_cast<uint32_t>(n);
  // `count` is captured by value, so the lambda does not depend on this function's locals when the
  // benchmark runs.
  Register("memory_per_property", "sefta", n, [count](benchmark::State& s) {
    PropertiesSefta(s, count);
  })->Iterations(1);
  Register("memory_per_property", "baseline", n, [count](benchmark::State& s) {
    PropertiesBaseline(s, count);
  })->Iterations(1);
  Register("memory_per_small_property", "sefta", n,
           [count](benchmark::State& s) { SmallPropertiesSefta(s, count); })
      ->Iterations(1);
  Register("memory_per_small_property", "baseline", n,
           [count](benchmark::State& s) { SmallPropertiesBaseline(s, count); })
      ->Iterations(1);
  Register("memory_per_resource", "sefta", n, [count](benchmark::State& s) {
    ResourcesSefta(s, count);
  })->Iterations(1);
  Register("memory_per_resource", "baseline", n, [count](benchmark::State& s) {
    ResourcesBaseline(s, count);
  })->Iterations(1);
}

}  // namespace sefta_bench
