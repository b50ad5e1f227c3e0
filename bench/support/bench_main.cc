// The main of every benchmark program: takes --sefta_quick off the command
// line, registers the program's benchmarks and runs them.
#include <benchmark/benchmark.h>

#include <cstring>

#include "support/workload.h"

int main(int argc, char** argv) {
  bool quick = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sefta_quick") == 0) {
      quick = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  sefta_bench::SetQuick(quick);
  benchmark::AddCustomContext("sefta_quick", quick ? "1" : "0");
  sefta_bench::RegisterBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return sefta_bench::AnyFailed() ? 1 : 0;
}
