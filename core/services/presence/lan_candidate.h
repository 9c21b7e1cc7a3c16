// The LAN candidate: the small sealed record by which a device tells the
// other devices of its account, through the account server, at which LAN
// address it is. Only devices holding the account's seed open it; the server
// relays the bytes.
//
// Record, 58 bytes, big-endian: version 2 (1) | device id (32) | made at, Unix
// ms (8) | family 4 or 6 (1) | address (16; IPv4 in the first 4, 12 zeros).
// Sealed, 86 bytes: nonce (12) | ChaCha20-Poly1305 of the record with its tag
// (74), key = HKDF-SHA256(salt none, ikm account seed, info label), aad =
// label (offer_labels.h). Travels as 116 characters of padded base64.
// Pure functions, safe from any thread; LanCandidateDropLog is not
// thread-safe (its owner locks it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::presence {

inline constexpr std::size_t kLanCandidateRecordSize = 58;
inline constexpr std::size_t kSealedLanCandidateSize = 86;
// The server keeps no candidate text longer than this.
inline constexpr std::size_t kLanCandidateTextCap = 256;
// How far a record's time may be from the reader's wall clock, either way.
inline constexpr std::uint64_t kLanCandidateFreshMs = 120'000;

// The 32 bytes of a 64-character lower-case hex device id; CertInvalid "lan
// candidate: {reason}".
Result<crypto::ByteArray<32>> parse_device_id(std::string_view text);

crypto::SecretBytes lan_candidate_key(crypto::KeyView account_seed);

// The padded base64 of this device's sealed candidate for `ipv4` made at
// `now_ms`, under a fresh random nonce. CertInvalid "lan candidate: {}" for a
// device id parse_device_id refuses.
Result<std::string> seal_lan_candidate(crypto::KeyView account_seed, std::string_view device_id,
                                       const crypto::ByteArray<4>& ipv4, std::uint64_t now_ms);

struct OpenedLanCandidate {
  std::string address;  // "a.b.c.d" or the IPv6 text form
  std::uint64_t made_ms = 0;
  friend bool operator==(const OpenedLanCandidate&, const OpenedLanCandidate&) = default;
};

// Opens the candidate the server relayed under `device_id` and checks it
// against that id and the reader's wall clock `now_ms`. Every refusal is
// CertInvalid "lan candidate: {reason}": "sealed blob is {} bytes", the AEAD
// failure "AEAD open failed", "plaintext is {} bytes", "unsupported version
// {}", "sender device id does not match the relayed key", "timestamp outside
// the freshness window", "non-canonical padding", "unknown family {}".
Result<OpenedLanCandidate> open_lan_candidate(crypto::KeyView account_seed, std::string_view device_id,
                                              crypto::ByteView sealed, std::uint64_t now_ms);

// Which devices' unopenable candidates were logged lately (monotonic ms), so a
// sibling that keeps publishing a bad one is logged once per 300 s. Holds at
// most 64 devices; a device that finds it full is logged every time.
class LanCandidateDropLog {
 public:
  static constexpr std::size_t kCap = 64;
  static constexpr std::uint64_t kQuietMs = 300'000;

  // True when the drop should be logged now; records the device if it fits.
  bool should_log(std::string_view device_id, std::uint64_t mono_ms);

 private:
  std::vector<std::pair<std::string, std::uint64_t>> logged_;
};

}  // namespace qv::presence
