// Building this device's account-lane advert and checking a received one:
// certificate by the account key, membership signature by the device key,
// freshness, self-guard and replay. Pure apart from the replay set the caller
// owns (behind the live discovery state's lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/cert_body.h"
#include "core/services/discovery/account_lane/discovery_advert.h"
#include "core/services/discovery/discovery_timings.h"

namespace qv::discovery {

// The (device id, nonceTs) pairs already accepted, at most 256.
class AdvertReplaySet {
 public:
  static constexpr std::size_t kCap = 256;
  // Drops pairs older than `oldest_ms`, trims to 255 oldest-first, then
  // refuses a pair already held or records it.
  bool admit(const std::string& device_id, std::uint64_t nonce_ts, std::int64_t oldest_ms);
  std::size_t size() const { return pairs_.size(); }
  void clear() { pairs_.clear(); }

 private:
  std::vector<std::pair<std::string, std::uint64_t>> pairs_;
};

// The advert datagram for this device at `now_ms`. Errors: Protocol
// "build_advert: malformed cert body: {}".
Result<std::string> build_account_advert(std::string_view account_id, std::string_view fingerprint,
                                         crypto::ByteView cert_body, const crypto::Ed25519Signature& cert_sig,
                                         crypto::KeyView signing_seed, std::uint64_t now_ms);

struct ValidatedAdvert {
  std::string device_id;  // lowercase hex SHA-256 of the certificate's device key
  AdvertCert cert;
  identity::CertBody body;
};

// Checks `a` in order: certificate layout, account signature, membership
// signature length and validity, nonceTs window, self-guard, replay. The
// first failure is returned with its fixed text.
Result<ValidatedAdvert> validate_account_advert(const DiscoveryAdvert& a, const crypto::Ed25519PublicKey& account_key,
                                                std::string_view own_fingerprint, std::uint64_t now_ms,
                                                AdvertReplaySet& replay, const DiscoveryTimings& timings = {});

}  // namespace qv::discovery
