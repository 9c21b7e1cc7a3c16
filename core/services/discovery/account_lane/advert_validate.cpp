/*
 * Builds this device's signed advert and checks received ones against the account key. Both sides
 * rebuild the same membership message from the certificate's account key and the send time, so a
 * change to one side must be made to the other. Validation goes from the certificate to the device
 * signature, then to time, self-guard and replay. The replay set is the one state it changes, and
 * it does so last, so a refused advert leaves no pair behind.
 */
#include "core/services/discovery/account_lane/advert_validate.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"

namespace qv::discovery {
namespace advert_validate_detail {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Addition can overflow only when both operands have the same sign, so the sign of `b` tells
  // which end was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace advert_validate_detail

bool AdvertReplaySet::admit(const std::string& device_id, std::uint64_t nonce_ts, std::int64_t oldest_ms) {
  // Pairs below the bound are no longer needed, since validation refuses such a nonceTs before it
  // asks here. A pair exactly at the bound stays, as the window includes it.
  std::erase_if(pairs_, [&](const auto& p) { return static_cast<std::int64_t>(p.second) < oldest_ms; });
  if (pairs_.size() >= kCap) {
    // Oldest means the smallest nonceTs, not the earliest arrival. With 256 pairs held, 256 - 255
    // = 1 is erased, which leaves room for the new one within kCap.
    std::stable_sort(pairs_.begin(), pairs_.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    pairs_.erase(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(pairs_.size() - (kCap - 1)));
  }
  for (const auto& p : pairs_) {
    if (p.second == nonce_ts && p.first == device_id) return false;
  }
  pairs_.emplace_back(device_id, nonce_ts);
  return true;
}

Result<std::string> build_account_advert(std::string_view account_id, std::string_view fingerprint,
                                         crypto::ByteView cert_body, const crypto::Ed25519Signature& cert_sig,
                                         crypto::KeyView signing_seed, std::uint64_t now_ms) {
  auto body = identity::decode_cert_body(cert_body);
  if (!body) return fail(ErrorKind::Protocol, fmt::format("build_advert: malformed cert body: {}", body.error().text));
  // The account key comes from the certificate, not from `account_id`. `signing_seed` must belong
  // to the device key in that certificate, or receivers refuse the signature.
  const auto message = membership_message(body->aid, now_ms);
  const auto sig = crypto::ed25519_sign(message, signing_seed);
  DiscoveryAdvert a;
  a.account_id = std::string(account_id);
  a.cert = crypto::base64url_encode(encode_advert_cert_bytes(cert_body, cert_sig));
  a.membership_sig = crypto::base64url_encode(sig);
  // Must be the same time that was signed above, because the receiver rebuilds the message from
  // this field.
  a.nonce_ts = now_ms;
  a.fingerprint = std::string(fingerprint);
  return write_discovery_advert(a);
}

Result<ValidatedAdvert> validate_account_advert(const DiscoveryAdvert& a, const crypto::Ed25519PublicKey& account_key,
                                                std::string_view own_fingerprint, std::uint64_t now_ms,
                                                AdvertReplaySet& replay, const DiscoveryTimings& timings) {
  using advert_validate_detail::saturating_add;
  auto cert = decode_advert_cert(a.cert);
  if (!cert) return std::unexpected(cert.error());
  auto body = identity::verify_device_cert(cert->body, cert->signature, account_key);
  if (!body) return std::unexpected(body.error());
  const auto message = membership_message(body->aid, a.nonce_ts);
  auto sig_bytes = advert_b64_decode(a.membership_sig);
  if (!sig_bytes) {
    return fail(ErrorKind::Protocol, fmt::format("membershipSig base64 decode: {}", sig_bytes.error().text));
  }
  // Needed before the copy below, which writes into a fixed 64-byte array.
  if (sig_bytes->size() != 64) return fail(ErrorKind::Protocol, "membershipSig must be 64 bytes");
  crypto::Ed25519Signature sig{};
  std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
  // verify_device_cert has already refused a did that is not a valid point.
  if (!crypto::ed25519_verify_strict(body->did, message, sig)) {
    return fail(ErrorKind::CertInvalid, "membershipSig verification failed");
  }
  const auto now = static_cast<std::int64_t>(now_ms);
  const std::int64_t low = saturating_add(now, -timings.advert_window_past_ms);
  const std::int64_t high = saturating_add(now, timings.advert_window_future_ms);
  // A value above the signed range wraps to a negative one: 2^64 - 1 becomes -1 and falls below
  // `low` for any present-day clock.
  const auto nonce = static_cast<std::int64_t>(a.nonce_ts);
  if (nonce < low || nonce > high) {
    return fail(ErrorKind::Protocol, fmt::format("advert nonceTs {} outside replay window [{}, {}]", nonce, low, high));
  }
  // This device's own advert, heard back from the network, would pass the checks above, since its
  // certificate and signature are genuine.
  if (a.fingerprint == own_fingerprint) return fail(ErrorKind::Protocol, "advert fingerprint equals our own (self-guard)");
  std::string device_id = identity::key_id_hex(body->did);
  // The device id is derived from the certified key, so the fields outside the signature cannot
  // make a copy look like another device's. Passing `low` ties the set's memory to the window.
  if (!replay.admit(device_id, a.nonce_ts, low)) {
    return fail(ErrorKind::Protocol, "advert replay: (device_id,nonce_ts) already seen");
  }
  return ValidatedAdvert{std::move(device_id), std::move(*cert), std::move(*body)};
}

}  // namespace qv::discovery
