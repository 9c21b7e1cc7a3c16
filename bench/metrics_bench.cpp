// One counter increment as callers do it: look the counter up by name, add 1.
#include <benchmark/benchmark.h>

#include "core/obs/metrics.h"

namespace {

void BM_MetricsCounterBump(benchmark::State& state) {
  for (auto _ : state) qv::obs::bump("bench.metrics.bump");
}
BENCHMARK(BM_MetricsCounterBump)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
