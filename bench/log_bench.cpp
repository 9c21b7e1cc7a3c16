// The cost of one captured log event: an own debug event of about 200
// characters that the bench program's text filter leaves out (its main installs
// the text layer at start), so what is measured is the journal layer (time
// stamp, scrubbing, ring append).
#include <benchmark/benchmark.h>

#include <string>

#include "core/obs/log.h"

namespace {

const std::string& message() {
  static const std::string m =
      "sent block 17 of 240 to peer over lane 2 after window refill; bytes in flight 65536, rtt 12 ms, "
      "send rate 31.4 MB/s, retries 0, queue depth 3, congestion window grew from 48 to 64 blocks ok";
  return m;
}

void BM_CapturedDebugEvent(benchmark::State& state) {
  const std::string& m = message();
  for (auto _ : state) qv::log::debug("qv::svc::transfer", m, {{"block", 17}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CapturedDebugEvent)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
