// The pair-state and control-seal hot paths, each against the best honest
// reference measured in the same run (counter x_reference = ours / reference,
// time per call; lower is better):
//   - a cached control-seal context against deriving a fresh one (aim <= 0.1);
//   - sealing and opening one control line under a cached context against the
//     bare frame code over the same line bytes (aim <= 1.1);
//   - decoding the 40-byte pair-check against hex-decoding its payload alone
//     (aim <= 2).
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/control_seal/control_seal_state.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/pair_state/pair_state_codec.h"
#include "core/domain/wire/key/control_seal_key.h"
#include "core/services/control/control_service.h"
#include "core/wires/control/control_codec.h"

namespace qv::pair_state_bench {

using namespace qv;

double psb_seconds_per_call(auto&& call, int calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count() / calls;
}

// Runs `ours` and `reference` in alternating rounds of 2,000 calls, one
// round of each per benchmark iteration, so both see the same load; each
// one's fastest round counts.
void psb_report(benchmark::State& state, auto&& ours, auto&& reference) {
  constexpr int kRound = 2'000;
  double best_ours = 1e9, best_ref = 1e9;
  for (auto _ : state) {
    best_ours = std::min(best_ours, psb_seconds_per_call(ours, kRound));
    best_ref = std::min(best_ref, psb_seconds_per_call(reference, kRound));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRound);
  state.counters["ours_ns"] = best_ours * 1e9;
  state.counters["ref_ns"] = best_ref * 1e9;
  state.counters["x_reference"] = best_ours / best_ref;
}

struct PsbPaired final : control::TrustRecordSources {
  std::optional<control::TrustRecord> pairing_record(std::string_view) override {
    return control::TrustRecord{control::TrustRecordKind::Pairing, secret.clone(), peer_key};
  }
  std::optional<control::TrustRecord> quick_share_record(std::string_view, bool) override { return std::nullopt; }
  crypto::SecretBytes secret = crypto::SecretBytes::copy_of(crypto::ByteArray<32>{7});
  crypto::Ed25519PublicKey peer_key{2};
};

struct PsbEnds {
  std::shared_ptr<PsbPaired> records = std::make_shared<PsbPaired>();
  control::ControlService svc{records, control::SealSaltHalf{1}, system_clock()};
  const std::string peer = std::string(64, 'p');
  const crypto::Ed25519PublicKey mine{1};
  PsbEnds() { svc.handle_seal_salt_advert(peer, crypto::Bytes(16, 3), std::nullopt); }
};

void BM_CachedControlSealContext(benchmark::State& state) {
  PsbEnds e;
  const auto salts = e.svc.recorded_salts(e.peer);
  (void)e.svc.control_seal_context(e.peer, e.records->secret.key(), e.mine, e.records->peer_key);
  psb_report(
      state,
      [&] { benchmark::DoNotOptimize(e.svc.control_seal_context(e.peer, e.records->secret.key(), e.mine, e.records->peer_key)); },
      [&] {
        benchmark::DoNotOptimize(std::make_shared<control_seal::ControlSealState>(
            wire::control_seal_key(e.records->secret.key(), salts), std::uint8_t{0}));
      });
}
BENCHMARK(BM_CachedControlSealContext);

void BM_SealOpenControlLine(benchmark::State& state) {
  PsbEnds e;
  auto here = *e.svc.control_seal_context(e.peer, e.records->secret.key(), e.mine, e.records->peer_key);
  auto there = std::make_shared<control_seal::ControlSealState>(
      wire::control_seal_key(e.records->secret.key(), e.svc.recorded_salts(e.peer)), std::uint8_t{1});
  wires::ControlMessage msg = wires::PairState{wires::PairStateFrame{std::string(80, 'a')}};
  const std::string line = *wires::encode_control_line(msg);
  psb_report(
      state,
      [&] {
        auto sealed = control::seal_control_message(*here, msg);
        benchmark::DoNotOptimize(control::open_sealed_control_message(*there, *sealed));
      },
      [&] {
        // The same work below the line: its codec and the frame code.
        auto text = wires::encode_control_line(msg);
        auto frame = control_seal::seal_control_frame(*here, wire::kNoLane, crypto::as_bytes(*text));
        auto opened = control_seal::control_seal_accept_frame(*there, frame);
        benchmark::DoNotOptimize(wires::decode_control_line(
            std::string_view(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size())));
      });
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_SealOpenControlLine);

void BM_DecodePairCheck(benchmark::State& state) {
  const crypto::ByteArray<16> nonce{9};
  const std::string payload = pair_state::encode_pair_state_hex(pair_state::PairStateMessage::check(nonce));
  psb_report(
      state, [&] { benchmark::DoNotOptimize(pair_state::decode_pair_state_payload(payload)); },
      [&] { benchmark::DoNotOptimize(crypto::hex_decode(payload)); });
}
BENCHMARK(BM_DecodePairCheck);

}  // namespace qv::pair_state_bench
