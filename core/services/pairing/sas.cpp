/*
 * Derives the values two people compare during pairing, along with the key commitment, and counts
 * mismatches per peer device. The digests all go through labelled_digest under different labels,
 * so digits and words from the same transcript are independent values. The strike table is reached
 * only under its lock.
 */
#include "core/services/pairing/sas.h"

#include <algorithm>

#include "core/domain/crypto/bip39_words.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"

namespace qv::pairing {
namespace detail_sas {

// The parts are joined without separators or lengths. That is unambiguous here because the callers
// pass fixed labels and fixed-size values.
crypto::Sha256Digest labelled_digest(std::string_view label, crypto::ByteView a, crypto::ByteView b = {}) {
  crypto::Bytes msg(label.begin(), label.end());
  msg.insert(msg.end(), a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  return crypto::sha256_digest(msg);
}

}  // namespace detail_sas

Key32 nearby_sas_commit(const Key32& eph_pub, const Id16& pairing_id) {
  return detail_sas::labelled_digest(crypto::labels::kPairingCommit, eph_pub, pairing_id);
}

std::vector<std::string> sas_digits_of(std::uint64_t value) {
  std::vector<std::string> out(6);
  // Digits are filled from the last place backwards, so 1000042 is reduced to 42 and gives 0, 0,
  // 0, 0, 4, 2.
  value %= 1000000;
  for (int i = 5; i >= 0; --i) {
    out[std::size_t(i)] = std::string(1, char('0' + value % 10));
    value /= 10;
  }
  return out;
}

std::vector<std::string> nearby_sas_digits(const Key32& transcript_hash) {
  const auto d = detail_sas::labelled_digest(crypto::labels::kPairingSasDigits, transcript_hash);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return sas_digits_of(v);
}

std::array<std::uint16_t, 6> nearby_sas_word_indexes(const Key32& transcript_hash) {
  return crypto::sas_word_indexes(detail_sas::labelled_digest(crypto::labels::kPairingSasWords, transcript_hash));
}

std::uint32_t SasStrikes::record(const std::string& peer_device_id) {
  const std::uint64_t now = clock_->mono_ms();
  return counts_.with([&](auto& m) {
    auto it = m.find(peer_device_id);
    if (it == m.end()) {
      // Expired entries go first, so a live one is dropped only when the table is still full.
      std::erase_if(m, [&](const auto& kv) { return expired(kv.second, now); });
      if (m.size() >= kMaxSasStrikeIds) {
        m.erase(std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) {
          return a.second.opened_ms < b.second.opened_ms;
        }));
      }
      it = m.emplace(peer_device_id, Entry{0, now}).first;
    } else if (expired(it->second, now)) {
      // Only an expired window restarts. Later strikes inside a window leave opened_ms alone and
      // do not prolong it.
      it->second = Entry{0, now};
    }
    return ++it->second.count;
  });
}

std::uint32_t SasStrikes::count(const std::string& peer_device_id) const {
  const std::uint64_t now = clock_->mono_ms();
  return counts_.with([&](const auto& m) {
    auto it = m.find(peer_device_id);
    // An expired entry reads as zero but stays in the table, so size() may still include it.
    return it == m.end() || expired(it->second, now) ? 0u : it->second.count;
  });
}

void SasStrikes::clear(const std::string& peer_device_id) {
  counts_.with([&](auto& m) { m.erase(peer_device_id); });
}

std::size_t SasStrikes::size() const {
  return counts_.with([](const auto& m) { return m.size(); });
}

SasStrikes& SasStrikes::process() {
  static SasStrikes table;
  return table;
}

}  // namespace qv::pairing
