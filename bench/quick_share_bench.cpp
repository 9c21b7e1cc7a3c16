// Quick share by a typed code, begin to established, both sides in memory:
// the window's engine, its code and card, the code request and its checked
// answer, the record-free handshake with the six words compared on both
// screens, and the two records. The reference is a pairing in mode "sas"
// (six digits compared on both screens) over the same in-memory exchange,
// measured in the same run. Target: at most 1.3 times the reference.
#include <benchmark/benchmark.h>

#include <deque>

#include "core/domain/crypto/bip39_words.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/random.h"
#include "core/platform/clocks.h"
#include "core/services/pairing/pairing_engine.h"
#include "core/services/pairing/sas.h"
#include "core/services/quick_share/quick_code_answer.h"
#include "core/services/quick_share/quick_share_records.h"
#include "core/wires/quick_code/quick_code_message.h"
#include "core/wires/quick_code/quick_share_code.h"

namespace {

using namespace qv;
using namespace qv::pairing;
namespace qc = qv::wires::quick_code;

PairingIdentity quick_bench_identity() {
  auto kp = crypto::generate_ed25519_keypair();
  return PairingIdentity{std::move(kp.seed), kp.public_key, crypto::random_array<32>(), "Bench", "desktop"};
}

// Delivers each side's answers to the other until neither says more.
void run_exchange(PairingEngine& sender, PairingEngine& receiver, std::deque<std::pair<bool, NearbyPairingMessage>> q) {
  while (!q.empty()) {
    auto [to_receiver, m] = std::move(q.front());
    q.pop_front();
    auto out = (to_receiver ? receiver : sender).handle_pairing_message(m);
    if (!out) return;
    for (auto& reply : *out) q.emplace_back(!to_receiver, std::move(reply));
  }
}

// Both users confirm what their screens show; the confirms cross.
void confirm_both(PairingEngine& sender, PairingEngine& receiver, const std::vector<std::string>& shown) {
  auto s = sender.confirm_sas(sender.pairing_id_text(), shown);
  auto r = receiver.confirm_sas(receiver.pairing_id_text(), shown);
  std::deque<std::pair<bool, NearbyPairingMessage>> q;
  if (s && s->send) q.emplace_back(true, *s->send);
  if (r && r->send) q.emplace_back(false, *r->send);
  run_exchange(sender, receiver, std::move(q));
}

// A fresh table per run, on the system clock.
struct QuickShareRecordsBench {
  quick_share::QuickShareRecords table{system_clock()};
};

void BM_QuickShareTypedCodeToEstablished(benchmark::State& state) {
  const auto shower = quick_bench_identity();
  const auto typer = quick_bench_identity();
  SasStrikes strikes;
  std::uint64_t established = 0;
  for (auto _ : state) {
    // The showing device arms its window and card.
    auto window = PairingEngine::new_responder(shower.clone(), nullptr, strikes);
    window.require_qr_proof();
    const auto nonce = *window.pairing_nonce();
    const nearby::EphemeralKey ek = window.own_eph_pub();
    const auto code = qc::derive_quick_share_code(nonce, ek);
    const auto card = nearby::write_quick_share_qr(ek, shower.device_pub, shower.tls_fingerprint, nonce,
                                                   1'700'000'180'000, {"10.0.0.2:53318", "Bench", "desktop"});
    // The typing device asks by the digits; the window answers its card.
    const auto request = *qc::encode_quick_code_message(qc::QuickCodeRequest{1, code});
    const auto asked = *qc::decode_quick_code_message(request);
    if (qc::quick_share_codes_equal(std::get<qc::QuickCodeRequest>(asked).code, code)) window.set_quick_window_mode();
    const auto answer = *qc::encode_quick_code_message(qc::QuickCodeOffer{1, card});
    auto qr = quick_share::check_quick_code_answer(answer, code);
    // The record-free handshake, then six words on both screens.
    auto typing = PairingEngine::new_initiator(PairingMode::QuickSend, typer.clone(), nullptr, strikes);
    typing.set_scanned_code(ScannedCode{qr->device_key, qr->fingerprint, qr->nonce, qr->ek}, qr->nonce);
    typing.build_pair_hello();
    std::deque<std::pair<bool, NearbyPairingMessage>> q;
    q.emplace_back(true, *typing.take_prepared_hello());
    run_exchange(typing, window, std::move(q));
    confirm_both(typing, window, crypto::sas_words(*typing.pending_sas_words()));
    // Each side keeps its record.
    QuickShareRecordsBench records;
    auto a = window.take_verified();
    auto b = typing.take_verified();
    std::vector<quick_share::EndedPeer> pruned;
    established += records.table.establish(*a, std::nullopt, {}, pruned).has_value();
    established += records.table.establish(*b, std::nullopt, {}, pruned).has_value();
  }
  if (established != 2 * std::uint64_t(state.iterations())) state.SkipWithError("a quick share did not complete");
}

void BM_PairingSasReferenceToVerified(benchmark::State& state) {
  const auto receiver_id = quick_bench_identity();
  const auto sender_id = quick_bench_identity();
  SasStrikes strikes;
  std::uint64_t verified = 0;
  for (auto _ : state) {
    auto receiver = PairingEngine::new_responder(receiver_id.clone(), nullptr, strikes);
    auto sender = PairingEngine::new_initiator(PairingMode::Sas, sender_id.clone(), nullptr, strikes);
    sender.set_expected_device_id(device_id_of(receiver_id.device_pub));
    sender.build_pair_hello();
    std::deque<std::pair<bool, NearbyPairingMessage>> q;
    q.emplace_back(true, *sender.take_prepared_hello());
    run_exchange(sender, receiver, std::move(q));
    confirm_both(sender, receiver, nearby_sas_digits(*sender.transcript_hash()));
    verified += receiver.has_verified() && sender.has_verified();
  }
  if (verified != std::uint64_t(state.iterations())) state.SkipWithError("a pairing did not complete");
}

}  // namespace

BENCHMARK(BM_QuickShareTypedCodeToEstablished);
BENCHMARK(BM_PairingSasReferenceToVerified);
