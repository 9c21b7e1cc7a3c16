// The bare work an enrollment is made of, for the enrollment benches'
// references.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/bip39_words.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_body.h"

namespace qv::bench {

// Runs the cryptography of both ends of an enrollment in one thread, so a bench can time it as a
// reference. bare_enroll_crypto makes fresh keys on each call, has enroll_code_of run once per
// side, and derives the exchange key from each end through enroll_exchange_key. Each end then
// opens what the other sealed. Most hashed and sealed inputs are filler of a set length, and no
// result is checked, only kept from being optimized away.
inline crypto::SecretBytes enroll_exchange_key(const crypto::ByteArray<16>& id, crypto::KeyView own,
                                               const crypto::X25519PublicKey& peer, crypto::ByteView info) {
  // Dereferenced unchecked, so the peer key must be one the agreement accepts; the caller passes
  // freshly generated ones.
  const crypto::SecretBytes shared = *crypto::x25519_shared_secret(own, peer);
  // The id is the salt here, whereas enroll_code_of puts it in the key material and passes no
  // salt.
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(crypto::ByteView(id), shared.key());
  return crypto::hkdf_expand_32(prk.key(), info);
}

inline void enroll_code_of(const crypto::ByteArray<16>& id, const crypto::X25519PublicKey& pub) {
  // Key material is the 16-byte id followed by the 32-byte public key, 48 bytes in all.
  crypto::Bytes ikm(id.begin(), id.end());
  ikm.insert(ikm.end(), pub.begin(), pub.end());
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(std::nullopt, ikm);
  const std::string_view label = crypto::labels::kEnrollCode;
  const crypto::ByteView info(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  benchmark::DoNotOptimize(crypto::hkdf_expand_32(prk.key(), info));
}

// The certificate body an enrollment issues a desktop joiner, as the
// references sign and check it.
inline identity::CertBody enroll_cert_body(const crypto::Ed25519PublicKey& account, const crypto::Ed25519PublicKey& device) {
  // Only the two keys vary between calls; the other fields set here are constants.
  identity::CertBody b;
  b.aid = account;
  b.did = device;
  b.name = "desktop";
  b.type = "desktop";
  b.enrolled = 1'700'000'000'000;
  return b;
}

// The crypto of both sides of one enrollment with nothing around it: the
// key pairs, agreements, key derivations, digests, seals of the code reveal
// and of an envelope of `envelope_plaintext` bytes, and the certificate's
// signature over `cert_body` and its check.
inline void bare_enroll_crypto(const crypto::Ed25519KeyPair& account, const crypto::Bytes& cert_body,
                               std::size_t envelope_plaintext) {
  const auto id = crypto::random_array<16>();
  const auto eph_i = crypto::generate_x25519_keypair();
  enroll_code_of(id, eph_i.public_key);
  const auto dev = crypto::generate_ed25519_keypair();
  const auto kex = crypto::generate_x25519_keypair();
  const auto eph_j = crypto::generate_x25519_keypair();
  // Same inputs as before on purpose: each side derives the code for itself.
  enroll_code_of(id, eph_i.public_key);
  const crypto::Bytes commit_in(crypto::labels::kEnrollCommit.size() + 4 + 32, 1);
  benchmark::DoNotOptimize(crypto::sha256_digest(commit_in));
  const crypto::Bytes info(crypto::labels::kEnroll.size() + 64, 2);
  const auto k_j = enroll_exchange_key(id, eph_j.secret.key(), eph_i.public_key, info);
  // X25519 agreement is symmetric, so with the same id and info k_i equals k_j, which lets either
  // end open the other's seal.
  const auto k_i = enroll_exchange_key(id, eph_i.secret.key(), eph_j.public_key, info);
  const crypto::Bytes sas_in(crypto::labels::kEnrollSas.size() + 64 + 4, 3);
  const auto sas = crypto::sha256_digest(sas_in);
  benchmark::DoNotOptimize(crypto::sas_words(crypto::sas_word_indexes(sas)));
  const crypto::AeadNonce reveal_nonce = crypto::labels::kEnrollCodeRevealNonce;
  const crypto::Bytes code4(4, 4);
  const auto reveal = crypto::aead_seal(k_j.key(), reveal_nonce, code4, {});
  benchmark::DoNotOptimize(crypto::aead_open_raw(k_i.key(), reveal_nonce, reveal, {}));
  // The second digest of the same input stands for the other side's work.
  benchmark::DoNotOptimize(crypto::sha256_digest(commit_in));
  const auto sig = crypto::ed25519_sign(cert_body, account.seed.key());
  // Both seals run under the same key value, so each has its own nonce constant.
  const crypto::AeadNonce env_nonce = crypto::labels::kEnrollEnvelopeNonce;
  // The BLE bench passes (1574 - 80) / 2 - 16 = 731 bytes here.
  const crypto::Bytes plaintext(envelope_plaintext, 5);
  // Sealing and opening must be given identical associated data, or the open fails.
  const crypto::Bytes aad(crypto::labels::kEnroll.size() + 16 + 4 * 32, 6);
  const auto sealed = crypto::aead_seal(k_i.key(), env_nonce, plaintext, aad);
  benchmark::DoNotOptimize(crypto::aead_open_raw(k_j.key(), env_nonce, sealed, aad));
  benchmark::DoNotOptimize(crypto::ed25519_verify_strict(account.public_key, cert_body, sig));
  // Nothing else reads dev or kex; this keeps their key generation in the measured work.
  benchmark::DoNotOptimize(dev);
  benchmark::DoNotOptimize(kex);
}

}  // namespace qv::bench
