// The BLE frame layer on one 64 KiB line: cut into frames at budgets 20 and
// 512 and put back together (CRC on both sides, the UTF-8 check on the way
// in), against the least any carrier of that line does: one memcpy of the
// bytes and one CRC-32 of them, measured in the same run. The counter
// `vs_reference` is this throughput over the reference's (target: at least
// 0.5); `allocs_per_frame` counts heap allocations per frame (target: none
// per frame, one per line for the line handed out).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/wires/ble/ble_frame.h"

namespace {

std::atomic<std::uint64_t> g_ble_bench_allocs{0};

}  // namespace

// Counts every allocation of the bench program (one relaxed increment each).
void* operator new(std::size_t n) {
  g_ble_bench_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace wires = qv::wires;
constexpr std::size_t kBenchLine = 65'536;

std::string bench_line() {
  std::string s(kBenchLine, 'a');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 97) % 26);
  return s;
}

// Where the reference copies to: half a page off the source. A copy whose
// destination lies a whole number of pages from its source (as two heap
// blocks of one size often do) takes a slow path of the CPU's string move on
// some processors, at a tenth of the speed; the reference must measure a
// copy at its real speed, not that accident.
std::uint8_t* reference_destination(const std::string& line, std::vector<std::uint8_t>& store) {
  store.assign(line.size() + 4096, 0);
  const auto src = reinterpret_cast<std::uintptr_t>(line.data());
  const auto base = reinterpret_cast<std::uintptr_t>(store.data());
  return store.data() + (src + 2048 - base) % 4096;
}

// One pass of the reference: copy the line and take its CRC.
std::uint32_t reference_pass(const std::string& line, std::uint8_t* copy) {
  std::memcpy(copy, line.data(), line.size());
  benchmark::ClobberMemory();
  return wires::ble_crc32(qv::crypto::ByteView(copy, line.size()));
}

// One round trip through the frame layer; answers the frames it took.
std::size_t frame_pass(const std::string& line, std::size_t budget, wires::BleFrameReassembler& r) {
  wires::BleFrameSplitter s(1, budget, qv::crypto::as_bytes(line));
  std::size_t frames = 0;
  while (auto f = s.next()) {
    ++frames;
    auto got = r.push("bench", *f);
    if (got && *got) benchmark::DoNotOptimize((*got)->data());
  }
  return frames;
}

double seconds_per_pass(auto&& pass, int passes) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) pass();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count() / passes;
}

void BM_BleFrameRoundTrip64k(benchmark::State& state) {
  const std::size_t budget = static_cast<std::size_t>(state.range(0));
  const std::string line = bench_line();
  std::vector<std::uint8_t> store;
  std::uint8_t* copy = reference_destination(line, store);
  wires::BleFrameReassembler r;
  // The reference, measured before and after in this run; its faster figure
  // counts (a cold start would flatter the frame layer).
  auto reference = [&] { benchmark::DoNotOptimize(reference_pass(line, copy)); };
  double ref = seconds_per_pass(reference, 2'000);

  std::size_t frames = 0;
  const std::uint64_t allocs0 = g_ble_bench_allocs.load();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) frames += frame_pass(line, budget, r);
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  const std::uint64_t allocs = g_ble_bench_allocs.load() - allocs0;
  ref = std::min(ref, seconds_per_pass(reference, 2'000));

  const double ours = d.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["frames_per_line"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["vs_reference"] = ref / ours;
  state.counters["ref_MBps"] = static_cast<double>(line.size()) / ref / 1e6;
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / static_cast<double>(frames);
  state.counters["allocs_per_line"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BleFrameRoundTrip64k)->Arg(20)->Arg(512);

}  // namespace
