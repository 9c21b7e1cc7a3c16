// Sealing and opening a transfer offer against the bare primitives it is
// made of, over the same plaintext in the same loop: one X25519 key pair and
// agreement, one HKDF and one AEAD call. The counters seal_vs_bare and
// open_vs_bare are the ratios (the aim is at most 1.15).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/x25519.h"
#include "core/services/offers/offer_labels.h"
#include "core/services/offers/offer_record.h"
#include "core/services/offers/offer_seal.h"

namespace qv::offers::detail_offer_seal_bench {

using Clock = std::chrono::steady_clock;

// A typical offer: three files.
crypto::Bytes offer_body() {
  OfferPlaintext offer;
  for (const char* name : {"holiday.jpg", "notes.txt", "talk slides final v3.pdf"}) offer.files.push_back({name, 123456});
  offer.sender_device_id = std::string(64, 'a');
  offer.session_hint = new_session_hint();
  return *encode_offer_plaintext(offer);
}

crypto::Ed25519KeyPair account() {
  crypto::ByteArray<32> seed;
  seed.fill(9);
  return crypto::ed25519_keypair_from_secret(seed);
}

// The same work with nothing around it: a fresh key pair, the agreement, the
// key and the AEAD call.
crypto::Bytes bare_seal(const crypto::X25519PublicKey& r, crypto::ByteView body) {
  const crypto::X25519KeyPair eph = crypto::generate_x25519_keypair();
  const crypto::SecretBytes shared = *crypto::x25519_shared_secret(eph.secret.key(), r);
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(std::nullopt, shared.key());
  // Info and associated data of the seal's lengths.
  const crypto::Bytes info(labels::kOfferSeal.size() + 64, 0);
  const crypto::SecretBytes key = crypto::hkdf_expand_32(prk.key(), info);
  const crypto::Bytes aad(labels::kOfferSeal.size() + r.size(), 0);
  return crypto::aead_seal(key.key(), crypto::AeadNonce{}, body, aad);
}

void BM_SealOffer(benchmark::State& state) {
  const auto acct = account();
  const crypto::X25519PublicKey r = *account_x25519_public(acct.public_key);
  const crypto::Bytes body = offer_body();
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(seal_offer_payload(acct.public_key, body));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare_seal(r, body));
    ours += t1 - t0;
    bare += Clock::now() - t1;
  }
  state.counters["seal_vs_bare"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_SealOffer);

void BM_OpenOffer(benchmark::State& state) {
  const auto acct = account();
  const crypto::Bytes body = offer_body();
  const crypto::Bytes blob = *seal_offer_payload(acct.public_key, body);
  const OfferOpener opener(acct.seed.key());
  const crypto::SecretBytes secret = crypto::x25519_secret_of_ed25519_seed(acct.seed.key());
  const crypto::X25519PublicKey r = crypto::x25519_public_key(secret.key());
  crypto::X25519PublicKey e{};
  std::copy_n(blob.begin(), e.size(), e.begin());
  // The seal's own info and associated data, made once: the reference opens
  // the blob for real.
  crypto::Bytes info(labels::kOfferSeal.size() + e.size() + r.size());
  std::copy(r.begin(), r.end(), std::copy(e.begin(), e.end(), std::ranges::copy(labels::kOfferSeal, info.begin()).out));
  const crypto::Bytes aad = offer_seal_aad(r);
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(opener.open(blob));
    const auto t1 = Clock::now();
    const crypto::SecretBytes shared = *crypto::x25519_shared_secret(secret.key(), e);
    const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(std::nullopt, shared.key());
    const crypto::SecretBytes key = crypto::hkdf_expand_32(prk.key(), info);
    benchmark::DoNotOptimize(crypto::aead_open_raw(key.key(), crypto::AeadNonce{}, crypto::ByteView(blob).subspan(32), aad));
    ours += t1 - t0;
    bare += Clock::now() - t1;
  }
  state.counters["open_vs_bare"] =
      std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_OpenOffer);

}  // namespace qv::offers::detail_offer_seal_bench
