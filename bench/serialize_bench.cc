// Serializing and reading back: a collection of N objects (half
// properties, half resources in groups of three) against Protocol Buffers
// encoding and parsing a message of the same content, in two content mixes
// (support/workload.h): "mixed" and "text-heavy". Each side's throughput
// counts its own bytes; the ratio compares times.
#include <string>
#include <utility>

#include "support/messages.h"
#include "support/workload.h"

namespace sefta_bench {

namespace {

// The collection is built once and serialized again in each iteration, so after the first pass
// this measures objects that may already keep their text; SerializeFirstSefta measures the other
// case.
void SerializeSefta(benchmark::State& state, uint32_t n, Mix mix) {
  ImpHandle handle = MixedCollection(n, mix);
  uint32_t bytes = 0;
  for (auto _ : state) {
    void* buffer = nullptr;
    uint32_t size = 0;
    Check(SeftaSerialize(handle, &buffer, &size), "SeftaSerialize");
    // Releasing the buffer is part of the timed work here, just as the baseline's string is
    // destroyed inside its timed iteration.
    SeftaFree(buffer, size);
    bytes = size;
  }
  SeftaImpDeleteImpHandle(handle);
  // The cast comes first so that the product is computed in 64 bits: 100 000 iterations of 50 000
  // bytes make 5 000 000 000, more than a uint32_t holds.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["size"] = bytes;
  SetOps(state, n);
}

// The first serialization of objects: each iteration serializes a
// collection read back from bytes outside the timed part, whose objects
// have kept no text yet (objects serialized again keep theirs,
// docs/performance.md).
void SerializeFirstSefta(benchmark::State& state, uint32_t n, Mix mix) {
  ImpHandle source = MixedCollection(n, mix);
  void* bytes = nullptr;
  uint32_t size = 0;
  Check(SeftaSerialize(source, &bytes, &size), "SeftaSerialize");
  // From here on only the bytes are needed; they must live until the loop ends, because each
  // iteration reads a new collection from them.
  SeftaImpDeleteImpHandle(source);
  for (auto _ : state) {
    state.PauseTiming();
    ImpHandle handle = nullptr;
    Check(SeftaDeserialize(static_cast<char*>(bytes), size, &handle),
          "SeftaDeserialize");
    state.ResumeTiming();
    void* buffer = nullptr;
    uint32_t written = 0;
    Check(SeftaSerialize(handle, &buffer, &written), "SeftaSerialize");
    // Releasing is left out of the time as well. The clock has to run again before the iteration
    // ends, since the benchmark loop stops it itself after the last one.
    state.PauseTiming();
    SeftaFree(buffer, written);
    SeftaImpDeleteImpHandle(handle);
    state.ResumeTiming();
  }
  SeftaFree(bytes, size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["size"] = size;
  SetOps(state, n);
}

// The message is built once, but the output string is new in each iteration, so growing it from
// nothing is timed too.
void SerializeBaseline(benchmark::State& state, uint32_t n, Mix mix) {
  Collection message = CollectionMessage(n, mix);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    message.SerializeToString(&out);
    bytes = out.size();
    // Without this the compiler could treat the output as unused and drop work that is meant to be
    // measured.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["size"] = static_cast<double>(bytes);
  SetOps(state, n);
}

void ReadBackSefta(benchmark::State& state, uint32_t n, Mix mix) {
  ImpHandle source = MixedCollection(n, mix);
  void* buffer = nullptr;
  uint32_t size = 0;
  Check(SeftaSerialize(source, &buffer, &size), "SeftaSerialize");
  SeftaImpDeleteImpHandle(source);
  for (auto _ : state) {
    ImpHandle handle = nullptr;
    Check(SeftaDeserialize(static_cast<char*>(buffer), size, &handle),
          "SeftaDeserialize");
    // Only building the collection is measured, so its release happens with the clock stopped.
    state.PauseTiming();
    SeftaImpDeleteImpHandle(handle);
    state.ResumeTiming();
  }
  SeftaFree(buffer, size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["size"] = size;
  SetOps(state, n);
}

void ReadBackBaseline(benchmark::State& state, uint32_t n, Mix mix) {
  std::string bytes;
  CollectionMessage(n, mix).SerializeToString(&bytes);
  for (auto _ : state) {
    // On the heap, so that the delete can stand between the pause and the resume; a local message
    // would be destroyed at the end of the iteration with the clock running.
    auto* message = new Collection;
    if (!message->ParseFromString(bytes)) {
      Fail(state, "the message does not parse");
      // The break skips the delete below, so the message is released here.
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
  // Each mix registers three measures, each as a sefta and baseline pair; the suffix keeps the
  // names apart, as in "serialize_text" and "read_back_text".
  for (auto [suffix, mix] : {std::pair{"", Mix::kMixed},
                             std::pair{"_text", Mix::kText}}) {
    std::string serialize = std::string("serialize") + suffix;
    std::string readBack = std::string("read_back") + suffix;
    // The lambda holds copies because it can run after this function has returned; `mix = mix`
    // makes a variable of its own from the structured binding.
    Register(serialize, "sefta", n, [count, mix = mix](benchmark::State& s) {
      SerializeSefta(s, count, mix);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
    Register(serialize, "baseline", n, [count, mix = mix](benchmark::State& s) {
      SerializeBaseline(s, count, mix);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
    std::string first = std::string("serialize_first") + suffix;
    // MinTime counts measured time only, so the paused reading back and releasing make the real
    // run longer than 0.2 seconds.
    Register(first, "sefta", n, [count, mix = mix](benchmark::State& s) {
      SerializeFirstSefta(s, count, mix);
    })->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.2);
    // The same function as for the plain measure: it serializes one message repeatedly and does
    // not parse a new one per iteration.
    Register(first, "baseline", n, [count, mix = mix](benchmark::State& s) {
      SerializeBaseline(s, count, mix);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
    Register(readBack, "sefta", n, [count, mix = mix](benchmark::State& s) {
      ReadBackSefta(s, count, mix);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
    Register(readBack, "baseline", n, [count, mix = mix](benchmark::State& s) {
      ReadBackBaseline(s, count, mix);
    })->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace sefta_bench
