// The unified device list and the nearby scan's hot paths: an advert upsert
// into a full registry (its sweep included), validating one datagram, the
// front-end view of one row, and the whole list of 100 rows as JSON.
#include <benchmark/benchmark.h>

#include "core/services/discovery/nearby_advert.h"
#include "core/services/discovery/nearby_scan.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/discovery/unified_row_json.h"

namespace {

std::string discovery_bench_id(int n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), 'a') + s;
}

qv::discovery::NearbyDevice discovery_bench_device(int n) {
  qv::discovery::NearbyDevice d;
  d.device_id = discovery_bench_id(n);
  d.display_name = "Desk " + std::to_string(n);
  d.device_type = "desktop";
  d.advertised_tls_cert_fp = std::string(64, 'f');
  d.control_addr = "10.77.0.1:53318";
  d.os = "linux";
  return d;
}

void BM_UnifiedUpsertInto100Rows(benchmark::State& state) {
  qv::discovery::RegistryPorts ports;
  qv::discovery::UnifiedRegistry reg(ports, qv::system_clock());
  for (int i = 0; i < 100; ++i) reg.upsert_lan_advert(discovery_bench_device(i));
  auto d = discovery_bench_device(42);
  for (auto _ : state) reg.upsert_lan_advert(d);
}
BENCHMARK(BM_UnifiedUpsertInto100Rows);

void BM_ValidateNearbyAdvert(benchmark::State& state) {
  qv::discovery::NearbyAdvert a;
  a.alias = "Desk A";
  a.device_type = "desktop";
  a.fingerprint = std::string(64, 'c');
  a.orv = {std::string(64, 'b'), "desktop", "10.77.0.1:53318", "linux"};
  a.identity_token = "0011223344556677";
  const std::string text = qv::discovery::serialize_nearby_advert(a);
  const std::vector<std::uint8_t> valid(text.begin(), text.end());
  std::vector<std::uint8_t> junk(4096);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const auto& input = state.range(0) == 0 ? valid : junk;
  for (auto _ : state) benchmark::DoNotOptimize(qv::discovery::validate_nearby_advert(input, ""));
}
BENCHMARK(BM_ValidateNearbyAdvert)->Arg(0)->Arg(1)->ArgNames({"junk"});

void BM_UnifiedRowView(benchmark::State& state) {
  qv::discovery::UnifiedDeviceRow r;
  r.key = discovery_bench_id(1);
  r.device_id = r.key;
  r.display_name = "Desk A";
  r.device_type = "desktop";
  r.os = "linux";
  r.on_lan = true;
  r.lan_control_addr = "10.77.0.1:53318";
  std::string out;
  for (auto _ : state) {
    out.clear();
    qv::discovery::append_unified_row_json(out, r, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_UnifiedRowView);

void BM_UnifiedListOf100(benchmark::State& state) {
  qv::discovery::RegistryPorts ports;
  qv::discovery::UnifiedRegistry reg(ports, qv::system_clock());
  for (int i = 0; i < 100; ++i) reg.upsert_lan_advert(discovery_bench_device(i));
  std::string out;
  for (auto _ : state) {
    out.assign("[");
    bool first = true;
    for (const auto& r : reg.snapshot()) {
      if (!first) out.push_back(',');
      first = false;
      qv::discovery::append_unified_row_json(out, r, false);
    }
    out.push_back(']');
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_UnifiedListOf100);

}  // namespace
