// The unified device list and the nearby scan's hot paths: an advert upsert
// into a full registry (its sweep included), validating one datagram, the
// front-end view of one row, and the whole list of 100 rows as JSON.
#include <benchmark/benchmark.h>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/device_cert.h"
#include "core/services/discovery/account_lane/advert_validate.h"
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

// Checking one account-lane advert datagram against its honest reference: the
// two signature checks it cannot avoid (the certificate by the account key and
// the membership signature by the device key), done bare. The advert's extra
// cost is the JSON read, two base64 decodes and the replay set; the target is
// at most 1.3 times the reference.
namespace {

struct AdvertBenchFixture {
  qv::crypto::Ed25519KeyPair account = qv::crypto::generate_ed25519_keypair();
  qv::crypto::Ed25519KeyPair device = qv::crypto::generate_ed25519_keypair();
  qv::identity::SignedCertBody cert = qv::identity::sign_device_cert(
      {.v = 1, .aid = account.public_key, .did = device.public_key, .name = "Laptop", .type = "desktop",
       .enrolled = 1},
      account.seed.key());
};

constexpr std::uint64_t kAdvertBenchNow = 1'700'000'000'000;

void BM_AccountAdvertValidate(benchmark::State& state) {
  AdvertBenchFixture f;
  qv::discovery::AdvertReplaySet replay;
  std::uint64_t nonce = kAdvertBenchNow - 100'000;
  // A fresh nonce per datagram, as a live peer sends; built outside the timing.
  for (auto _ : state) {
    state.PauseTiming();
    const std::string datagram = *qv::discovery::build_account_advert(
        std::string(64, 'c'), std::string(64, 'b'), f.cert.body, f.cert.signature, f.device.seed.key(), ++nonce);
    state.ResumeTiming();
    auto advert = qv::discovery::read_discovery_advert(datagram);
    auto ok = qv::discovery::validate_account_advert(*advert, f.account.public_key, std::string(64, 'a'),
                                                     kAdvertBenchNow, replay);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_AccountAdvertValidate);

void BM_AccountAdvertReference(benchmark::State& state) {
  AdvertBenchFixture f;
  const auto message = qv::discovery::membership_message(f.account.public_key, kAdvertBenchNow);
  const auto sig = qv::crypto::ed25519_sign(message, f.device.seed.key());
  for (auto _ : state) {
    auto body = qv::identity::verify_device_cert(f.cert.body, f.cert.signature, f.account.public_key);
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(qv::crypto::ed25519_verify_strict(f.device.public_key, message, sig));
  }
}
BENCHMARK(BM_AccountAdvertReference);

}  // namespace
