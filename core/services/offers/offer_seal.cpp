/*
 * Seals an offer body to an account's public key and opens it with that account's seed. Both sides
 * reach the same key through derive_offer_key: the sealer combines a fresh secret with R, the
 * opener its own secret with the E at the front of the blob. The one piece of shared state is the
 * mutex-guarded cache of converted account keys, which only sealing uses.
 */
#include "core/services/offers/offer_seal.h"

#include <algorithm>
#include <string>

#include "core/domain/capped_ordered_map.h"
#include "core/domain/named_mutex.h"

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/x25519.h"
#include "core/services/offers/offer_labels.h"

namespace qv::offers {
namespace offer_seal_detail {

// A constant nonce holds up only because each seal has a fresh E and so a fresh key. Keeping an
// ephemeral pair for a second offer to the same account would repeat key and nonce together.
const crypto::AeadNonce kZeroNonce{};

QvError crypto_error(const QvError& inner) { return {ErrorKind::CertInvalid, "offer crypto: " + format_qv_error(inner)}; }

// The X25519 forms of the account keys offers went to lately: converting costs
// about as much as the key agreement itself, and a device seals to a handful
// of accounts again and again. Keys that are no usable point are not kept.
NamedMutex<CappedOrderedMap<crypto::X25519PublicKey>>& x25519_form_cache() {
  static NamedMutex<CappedOrderedMap<crypto::X25519PublicKey>> cache{"offer seal key cache lock", kX25519FormCacheCap};
  return cache;
}

}  // namespace offer_seal_detail

using namespace offer_seal_detail;

Result<crypto::X25519PublicKey> account_x25519_public(const crypto::Ed25519PublicKey& account_public) {
  std::string key(account_public.begin(), account_public.end());
  auto cached = x25519_form_cache().with([&](const CappedOrderedMap<crypto::X25519PublicKey>& c) {
    // `found` points into the map, which another thread may change once the lock is released, so
    // the value is copied out under it.
    const crypto::X25519PublicKey* found = c.find(key);
    return found ? std::optional<crypto::X25519PublicKey>(*found) : std::nullopt;
  });
  if (cached) return *cached;
  // Runs outside the lock, so a slow conversion holds up no other thread. Two threads may convert
  // the same key at once; both insert the same value.
  auto r = crypto::x25519_public_of_ed25519(account_public);
  if (!r) return fail(ErrorKind::CertInvalid, "offer seal: bad account pubkey: " + r.error().text);
  x25519_form_cache().with([&](CappedOrderedMap<crypto::X25519PublicKey>& c) { c.insert(std::move(key), *r); });
  return *r;
}

crypto::SecretBytes derive_offer_key(crypto::KeyView shared, const crypto::X25519PublicKey& e,
                                     const crypto::X25519PublicKey& r) {
  crypto::Bytes info(labels::kOfferSeal.begin(), labels::kOfferSeal.end());
  info.insert(info.end(), e.begin(), e.end());
  info.insert(info.end(), r.begin(), r.end());
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(std::nullopt, shared);
  return crypto::hkdf_expand_32(prk.key(), info);
}

// E is not in here but is still bound: its raw bytes go into the key's info, so even a flip of its
// top bit, which X25519 ignores, gives another key and a failed tag.
crypto::Bytes offer_seal_aad(const crypto::X25519PublicKey& r) {
  crypto::Bytes aad(labels::kOfferSeal.begin(), labels::kOfferSeal.end());
  aad.insert(aad.end(), r.begin(), r.end());
  return aad;
}

Result<crypto::Bytes> seal_offer_payload(const crypto::Ed25519PublicKey& account_public, crypto::ByteView plaintext) {
  auto r = account_x25519_public(account_public);
  if (!r) return fail(crypto_error(r.error()));
  const crypto::X25519KeyPair eph = crypto::generate_x25519_keypair();
  auto shared = crypto::x25519_shared_secret(eph.secret.key(), *r);
  if (!shared) return fail(crypto_error(shared.error()));
  const crypto::SecretBytes key = derive_offer_key(shared->key(), eph.public_key, *r);
  // E, ciphertext and tag: a 10-byte body gives 32 + 10 + 16 = 58 bytes.
  crypto::Bytes blob(eph.public_key.size() + plaintext.size() + 16);
  std::copy(eph.public_key.begin(), eph.public_key.end(), blob.begin());
  crypto::aead_seal_into(key.key(), kZeroNonce, plaintext, offer_seal_aad(*r),
                         std::span<std::uint8_t>(blob).subspan(eph.public_key.size()));
  return blob;
}

// r_ is computed from secret_, so secret_ must stay declared first; members are initialised in
// declaration order.
OfferOpener::OfferOpener(crypto::KeyView account_seed)
    : secret_(crypto::x25519_secret_of_ed25519_seed(account_seed)), r_(crypto::x25519_public_key(secret_.key())) {}

Result<crypto::Bytes> OfferOpener::open(crypto::ByteView blob) const {
  // Must precede the copy and the subspan, which both count on 32 bytes being there.
  if (blob.size() < kSealedOfferMin) return fail(ErrorKind::CertInvalid, "account-sealed blob too short");
  crypto::X25519PublicKey e{};
  std::copy_n(blob.begin(), e.size(), e.begin());
  auto shared = crypto::x25519_shared_secret(secret_.key(), e);
  if (!shared) return fail(shared.error());
  const crypto::SecretBytes key = derive_offer_key(shared->key(), e, r_);
  return crypto::aead_open(key.key(), kZeroNonce, blob.subspan(e.size()), offer_seal_aad(r_));
}

}  // namespace qv::offers
