/*
 * Seals this device's LAN address into a record for the account's other devices, and opens and
 * checks the records they sent. Both directions parse the device id first, then derive the same
 * key from the account seed and bind the same label, so a change to either must be made for both.
 * Opening authenticates the bytes before it reads a field, then checks version, sender, time and
 * address in that order. The drop log is the one part with state: it limits how often a caller
 * reports a bad candidate.
 */
#include "core/services/presence/lan_candidate.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/random.h"
#include "core/services/offers/offer_labels.h"

namespace qv::presence {
namespace lan_candidate_detail {

constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kNonceLen = 12;

std::unexpected<QvError> refuse(std::string_view reason) {
  return fail(ErrorKind::CertInvalid, fmt::format("lan candidate: {}", reason));
}

// Serves both as the HKDF info and as the AEAD's associated data; sealing and opening must pass
// identical bytes or the tag check fails.
crypto::ByteView label_bytes() {
  const std::string_view l = offers::labels::kLanCandidate;
  return {reinterpret_cast<const std::uint8_t*>(l.data()), l.size()};
}

std::string address_text(int family, const std::uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes, buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace lan_candidate_detail

using namespace lan_candidate_detail;

Result<crypto::ByteArray<32>> parse_device_id(std::string_view text) {
  const bool lower_hex = text.size() == 64 && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  // Upper case is refused before decoding, so each key has just one accepted spelling.
  if (!lower_hex) return refuse("device id is not 64 lowercase hex chars");
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return refuse(fmt::format("device id: {}", bytes.error().text));
  if (bytes->size() != 32) return refuse("device id length");
  crypto::ByteArray<32> out{};
  std::ranges::copy(*bytes, out.begin());
  return out;
}

crypto::SecretBytes lan_candidate_key(crypto::KeyView account_seed) {
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(std::nullopt, account_seed);
  return crypto::hkdf_expand_32(prk.key(), label_bytes());
}

Result<std::string> seal_lan_candidate(crypto::KeyView account_seed, std::string_view device_id,
                                       const crypto::ByteArray<4>& ipv4, std::uint64_t now_ms) {
  auto id = parse_device_id(device_id);
  if (!id) return fail(id.error());
  // Starts all zero, which leaves bytes 46 to 57 as the zero padding that opening demands after an
  // IPv4 address.
  crypto::ByteArray<kLanCandidateRecordSize> record{};
  record[0] = kVersion;
  std::ranges::copy(*id, record.begin() + 1);
  // Most significant byte first: i = 0 shifts by 56 and lands in byte 33, i = 7 shifts by 0 and
  // lands in byte 40.
  for (int i = 0; i < 8; ++i) record[33 + i] = static_cast<std::uint8_t>(now_ms >> (8 * (7 - i)));
  record[41] = 4;
  std::ranges::copy(ipv4, record.begin() + 42);
  // The key is the same for every candidate of the account, so each seal needs its own nonce;
  // ChaCha20-Poly1305 loses its protection when one repeats under a key.
  const auto nonce = crypto::random_array<kNonceLen>();
  crypto::Bytes sealed(kSealedLanCandidateSize);
  std::ranges::copy(nonce, sealed.begin());
  const crypto::SecretBytes key = lan_candidate_key(account_seed);
  crypto::aead_seal_into(key.key(), nonce, record, label_bytes(), std::span<std::uint8_t>(sealed).subspan(kNonceLen));
  return crypto::base64_encode(sealed);
}

Result<OpenedLanCandidate> open_lan_candidate(crypto::KeyView account_seed, std::string_view device_id,
                                              crypto::ByteView sealed, std::uint64_t now_ms) {
  auto id = parse_device_id(device_id);
  if (!id) return fail(id.error());
  // Must precede the nonce copy and the subspan below, which both rely on at least 12 bytes being
  // there.
  if (sealed.size() != kSealedLanCandidateSize) return refuse(fmt::format("sealed blob is {} bytes", sealed.size()));
  crypto::AeadNonce nonce{};
  std::copy_n(sealed.begin(), kNonceLen, nonce.begin());
  const crypto::SecretBytes key = lan_candidate_key(account_seed);
  auto plain = crypto::aead_open(key.key(), nonce, sealed.subspan(kNonceLen), label_bytes());
  if (!plain) return refuse(plain.error().text);
  const crypto::Bytes& p = *plain;
  if (p.size() != kLanCandidateRecordSize) return refuse(fmt::format("plaintext is {} bytes", p.size()));
  if (p[0] != kVersion) return refuse(fmt::format("unsupported version {}", p[0]));
  // Any device of the account can seal a valid record, so the tag alone does not tell which one
  // did; the id inside must match the one it was relayed under.
  if (!std::equal(id->begin(), id->end(), p.begin() + 1)) {
    return refuse("sender device id does not match the relayed key");
  }
  std::uint64_t made = 0;
  for (int i = 0; i < 8; ++i) made = (made << 8) | p[33 + i];
  // Subtracts the smaller from the larger because the values are unsigned. A skew of exactly
  // 120000 ms still passes.
  const std::uint64_t skew = made > now_ms ? made - now_ms : now_ms - made;
  if (skew > kLanCandidateFreshMs) return refuse("timestamp outside the freshness window");
  std::string address;
  switch (p[41]) {
    case 4:
      if (std::any_of(p.begin() + 46, p.end(), [](std::uint8_t b) { return b != 0; })) {
        return refuse("non-canonical padding");
      }
      address = address_text(AF_INET, p.data() + 42);
      break;
    case 6:
      address = address_text(AF_INET6, p.data() + 42);
      break;
    default:
      return refuse(fmt::format("unknown family {}", p[41]));
  }
  return OpenedLanCandidate{std::move(address), made};
}

// A suppressed call leaves the stored time alone, so a device logged at 0 is quiet at 299999 and
// logged again at 300000. Times must not go backwards between calls, as the age is an unsigned
// difference.
bool LanCandidateDropLog::should_log(std::string_view device_id, std::uint64_t mono_ms) {
  const auto aged = [mono_ms](const auto& e) { return mono_ms - e.second >= kQuietMs; };
  const auto it = std::ranges::find(logged_, device_id, &std::pair<std::string, std::uint64_t>::first);
  if (it != logged_.end() && !aged(*it)) return false;
  // Sweeping before the size check frees room for this device and also removes its own aged entry,
  // so no device is listed twice.
  std::erase_if(logged_, aged);
  if (logged_.size() < kCap) logged_.emplace_back(device_id, mono_ms);
  return true;
}

}  // namespace qv::presence
