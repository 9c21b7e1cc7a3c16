// DiscoveryAdvert: the signed datagram by which the devices of one account
// find each other on the LAN. It carries the sender's device certificate
// (signed by the account key) and a fresh membership signature by the device
// key over the account key and the send time.
//
// An advert's address and fingerprint are a dial hint only: the signature
// covers neither, so the session handshake's certificate check decides who
// answers there, and an advert never replaces a pin already held.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::discovery {

inline constexpr std::uint16_t kAdvertEnrollPort = 53319;
inline constexpr std::size_t kMembershipMessageBytes = 62;

struct DiscoveryAdvert {
  std::string account_id;
  std::string cert;            // base64url of the advert certificate bytes
  std::string membership_sig;  // base64url of 64 bytes
  std::uint64_t nonce_ts = 0;  // wall-clock ms
  std::uint16_t enroll_port = kAdvertEnrollPort;
  std::optional<std::string> enroll_offer;
  std::string fingerprint;
  std::string protocol = "https";
  friend bool operator==(const DiscoveryAdvert&, const DiscoveryAdvert&) = default;
};

// Compact JSON, keys in the order accountId, cert, membershipSig, nonceTs,
// enrollPort, fingerprint, protocol; enrollOffer is never written.
std::string write_discovery_advert(const DiscoveryAdvert& a);

// Reads an object (any key order, unknown keys skipped, duplicates and
// missing keys refused) or an array of the eight values in order. Errors:
// Protocol "parse_advert: {}".
Result<DiscoveryAdvert> read_discovery_advert(std::string_view datagram);

struct AdvertCert {
  crypto::Bytes body;  // CBOR CertBody
  crypto::Ed25519Signature signature{};
};

// The certificate bytes: 4-byte big-endian body length, body, 64-byte signature.
crypto::Bytes encode_advert_cert_bytes(crypto::ByteView body, const crypto::Ed25519Signature& signature);

// Splits the "cert" text. Errors (Protocol): "advert cert base64 decode: {}",
// "advert cert too short", "advert cert length mismatch: expected {} got {}".
Result<AdvertCert> decode_advert_cert(std::string_view cert_text);

// label ‖ account public key ‖ nonceTs (8 bytes big-endian).
crypto::ByteArray<kMembershipMessageBytes> membership_message(const crypto::Ed25519PublicKey& account_key,
                                                              std::uint64_t nonce_ts);

// base64url without padding; padding is refused.
Result<crypto::Bytes> advert_b64_decode(std::string_view text);

}  // namespace qv::discovery
