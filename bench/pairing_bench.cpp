// Nearby pairing: one whole pairing (both sides, mode "qr") against the bare
// X25519, Ed25519, SHA-256 and HKDF operations it needs; and pairings.bin with
// 256 records (encode, seal, open, read; and the same through the disk)
// against one AEAD seal and open of as many bytes.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/pairing_engine.h"
#include "core/services/pairing/pairing_file.h"

namespace {

using namespace qv;
using namespace qv::pairing;

// Draws a new random key pair and fingerprint on each call, so two calls give two distinct
// devices. The seed is moved into the identity, which then owns it.
PairingIdentity bench_identity() {
  auto kp = crypto::generate_ed25519_keypair();
  return PairingIdentity{std::move(kp.seed), kp.public_key, crypto::random_array<32>(), "Bench", "desktop"};
}

// Carries each message by hand from one engine to the other: hello to the receiver, its ack to the
// sender, the sender's signature back. Making both engines is timed too; making the long-term
// identities is not.
void BM_PairingBothSidesQr(benchmark::State& state) {
  const auto s_id = bench_identity();
  const auto r_id = bench_identity();
  // Both engines share this one object, and it lives across iterations, so it must outlast every
  // engine made in the loop.
  SasStrikes strikes;
  for (auto _ : state) {
    // The engine takes an identity of its own, so each iteration clones and the originals stay
    // usable for the next.
    auto receiver = PairingEngine::new_responder(r_id.clone(), nullptr, strikes);
    receiver.require_qr_proof();
    auto sender = PairingEngine::new_initiator(PairingMode::Qr, s_id.clone(), nullptr, strikes);
    // Stands in for the camera: the code is filled straight from the receiver's key, fingerprint
    // and nonce. The nonce has to come from this iteration's receiver, so that engine is made
    // first.
    sender.set_scanned_code(ScannedCode{r_id.device_pub, r_id.tls_fingerprint, *receiver.pairing_nonce(), std::nullopt},
                            *receiver.pairing_nonce());
    sender.build_pair_hello();
    auto ack = receiver.handle_pairing_message(*sender.take_prepared_hello());
    auto sig = sender.handle_pairing_message((*ack)[0]);
    (void)receiver.handle_pairing_message((*sig)[0]);
    benchmark::DoNotOptimize(receiver.take_verified());
  }
}
BENCHMARK(BM_PairingBothSidesQr);

// What the two sides compute at the least: two ephemeral key pairs, four
// agreements (a zero check and the final one each), two signatures and two
// checks, two transcript hashes and two key derivations.
void BM_PairingPrimitivesBare(benchmark::State& state) {
  const auto s_id = bench_identity();
  const auto r_id = bench_identity();
  crypto::Bytes msg(200, 7);
  for (auto _ : state) {
    auto a = crypto::generate_x25519_keypair();
    auto b = crypto::generate_x25519_keypair();
    // Two passes of one agreement per side give the four; within a pass both sides reach the same
    // secret.
    for (int i = 0; i < 2; ++i) {
      benchmark::DoNotOptimize(crypto::x25519_shared_secret(a.secret.key(), b.public_key));
      benchmark::DoNotOptimize(crypto::x25519_shared_secret(b.secret.key(), a.public_key));
    }
    const auto s1 = crypto::ed25519_sign(msg, s_id.device_secret.key());
    const auto s2 = crypto::ed25519_sign(msg, r_id.device_secret.key());
    benchmark::DoNotOptimize(crypto::ed25519_verify_strict(s_id.device_pub, msg, s1));
    benchmark::DoNotOptimize(crypto::ed25519_verify_strict(r_id.device_pub, msg, s2));
    for (int i = 0; i < 2; ++i) {
      const auto t = crypto::sha256_digest(msg);
      // The digest serves as both extract inputs and again as the expand's info, so no other data
      // has to be prepared inside the timed loop.
      const auto prk = crypto::hkdf_sha256_extract(crypto::ByteView(t), t);
      benchmark::DoNotOptimize(crypto::hkdf_expand_32(prk.key(), t));
    }
  }
}
BENCHMARK(BM_PairingPrimitivesBare);

PairingFileContents records_256() {
  PairingFileContents c;
  for (int i = 0; i < 256; ++i) {
    VerifiedPairing v{"Peer " + std::to_string(i),   "phone",
                      crypto::random_array<16>(),    crypto::random_array<32>(),
                      crypto::random_array<32>(),    crypto::random_array<32>(),
                      crypto::random_array<32>(),    crypto::random_array<32>(),
                      crypto::random_secret(32)};
    // Braced initializers run left to right, so the id is computed from the key before the record
    // is moved from. Swapping the two would read a moved-from record.
    c.records.push_back({device_id_of(v.peer_device_pub), std::move(v)});
  }
  return c;
}

void BM_PairingFile256SealOpen(benchmark::State& state) {
  const auto c = records_256();
  const auto key = crypto::random_secret(32);
  for (auto _ : state) {
    auto file = seal_pairing_file(key.key(), c);
    benchmark::DoNotOptimize(open_pairing_file(key.key(), file));
  }
}
BENCHMARK(BM_PairingFile256SealOpen);

void BM_AeadSealOpenSameBytes(benchmark::State& state) {
  const auto c = records_256();
  const auto key = crypto::random_secret(32);
  // Encoded once, outside the loop, so only the cipher's work over these bytes is timed.
  const std::string text = encode_pairing_json(c);
  const auto nonce = crypto::random_array<12>();
  for (auto _ : state) {
    // The header goes in as associated data, so opening succeeds only when given the same header,
    // key and nonce.
    auto sealed = crypto::aead_seal(key.key(), nonce, crypto::as_bytes(text), kPairingFileHeader);
    benchmark::DoNotOptimize(crypto::aead_open(key.key(), nonce, sealed, kPairingFileHeader));
  }
}
BENCHMARK(BM_AeadSealOpenSameBytes);

// The store's own save and load, through the atomic writer (two fsyncs).
void BM_PairingStore256SaveLoad(benchmark::State& state) {
  const auto dir = std::filesystem::path(QV_BENCH_TMP) / "pairing_store_bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Key32 secret{};
  secret[0] = 3;
  LivePairingState s;
  // The save below takes no path or key, so this load must come first to supply both.
  s.load_pairing_records(dir, secret);
  for (auto& r : records_256().records) s.commit_pairing_record("p", r.pairing);
  for (auto _ : state) {
    s.save_pairing_records();
    // A new state each time, so the records come from the file and not from what `s` already holds
    // in memory.
    LivePairingState t;
    t.load_pairing_records(dir, secret);
    benchmark::DoNotOptimize(t.paired_peer_ids());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PairingStore256SaveLoad);

}  // namespace
