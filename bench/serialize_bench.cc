// Serializing and reading back: a collection of N mixed objects (half
// properties, half resources in groups of three) against Protocol Buffers
// encoding and parsing a message of the same content. Each side's
// throughput counts its own bytes; the ratio compares times.
#include <cstdio>
#include <string>

#include "collection.pb.h"
#include "support/workload.h"

namespace sefta_bench {

namespace {

// The same content as MixedCollection(n), as a message.
sefta_bench::Collection MixedMessage(uint32_t n) {
  sefta_bench::Collection message;
  message.set_mixed(false);
  uint32_t propertyCount = n / 2;
  Properties properties(propertyCount);
  for (uint32_t i = 0; i < propertyCount; ++i) {
    sefta_bench::Property* p = message.add_elements()->add_properties();
    p->set_id(i);
    p->set_name(properties.names[i]);
    p->set_flags(static_cast<int32_t>(kPropertyFlags));
    if (i % 2 == 0) p->set_category("Display");
    const VARIANT* v = properties.values.at(i);
    switch (V_VT(v)) {
      case VT_I4:
        p->mutable_value()->set_i4(V_I4(v));
        break;
      case VT_R8:
        p->mutable_value()->set_r8(V_R8(v));
        break;
      case VT_BSTR: {
        char text[32];
        std::snprintf(text, sizeof text, "text value %u", i);
        p->mutable_value()->set_text(text);
        break;
      }
      default:
        p->mutable_value()->set_flag(V_BOOL(v) != VARIANT_FALSE);
        break;
    }
  }
  sefta_bench::Element* group = nullptr;
  for (const ResourceSpec& spec : Resources(n - propertyCount)) {
    if (group == nullptr || group->resources_size() == int{kGroupSize}) {
      group = message.add_elements();
    }
    sefta_bench::Resource* r = group->add_resources();
    r->set_id(spec.id);
    r->set_name(spec.name);
    r->set_level(spec.level);
    r->set_workstation(spec.workstation);
    r->set_folder(spec.folder);
  }
  return message;
}

void SerializeSefta(benchmark::State& state, uint32_t n) {
  ImpHandle handle = MixedCollection(n);
  uint32_t bytes = 0;
  for (auto _ : state) {
    void* buffer = nullptr;
    uint32_t size = 0;
    Check(SeftaSerialize(handle, &buffer, &size), "SeftaSerialize");
    SeftaFree(buffer, size);
    bytes = size;
  }
  SeftaImpDeleteImpHandle(handle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["size"] = bytes;
  SetOps(state, n);
}

void SerializeBaseline(benchmark::State& state, uint32_t n) {
  sefta_bench::Collection message = MixedMessage(n);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    message.SerializeToString(&out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["size"] = static_cast<double>(bytes);
  SetOps(state, n);
}

void ReadBackSefta(benchmark::State& state, uint32_t n) {
  ImpHandle source = MixedCollection(n);
  void* buffer = nullptr;
  uint32_t size = 0;
  Check(SeftaSerialize(source, &buffer, &size), "SeftaSerialize");
  SeftaImpDeleteImpHandle(source);
  for (auto _ : state) {
    ImpHandle handle = nullptr;
    Check(SeftaDeserialize(static_cast<char*>(buffer), size, &handle),
          "SeftaDeserialize");
    state.PauseTiming();
    SeftaImpDeleteImpHandle(handle);
    state.ResumeTiming();
  }
  SeftaFree(buffer, size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["size"] = size;
  SetOps(state, n);
}

void ReadBackBaseline(benchmark::State& state, uint32_t n) {
  std::string bytes;
  MixedMessage(n).SerializeToString(&bytes);
  for (auto _ : state) {
    auto* message = new sefta_bench::Collection;
    if (!message->ParseFromString(bytes)) {
      Fail(state, "the message does not parse");
      delete message;
      break;
    }
    state.PauseTiming();
    delete message;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() *
                                               bytes.size()));
  state.counters["size"] = static_cast<double>(bytes.size());
  SetOps(state, n);
}

}  // namespace

void RegisterBenchmarks() {
  int64_t n = RunSizes().serializeCount;
  uint32_t count = static_cast<uint32_t>(n);
  Register("serialize", "sefta", n,
           [count](benchmark::State& s) { SerializeSefta(s, count); })
      ->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("serialize", "baseline", n,
           [count](benchmark::State& s) { SerializeBaseline(s, count); })
      ->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("read_back", "sefta", n,
           [count](benchmark::State& s) { ReadBackSefta(s, count); })
      ->UseRealTime()->Unit(benchmark::kMicrosecond);
  Register("read_back", "baseline", n,
           [count](benchmark::State& s) { ReadBackBaseline(s, count); })
      ->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace sefta_bench
