/*
 * Turns beacon datagrams into offers and finds the one a typed code means. read_enroll_beacon
 * parses a datagram and puts the sender's address in the URL; record() files the offer under its
 * lowercase hex enroll id with a rising sequence number; match_code() derives each candidate's
 * code afresh and accepts a single match. The sequence number, not the map order, decides which
 * offer is evicted.
 */
#include "core/services/enroll/seen_offers.h"

#include <algorithm>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/utf8.h"

namespace qv::enroll {

std::optional<AddDeviceUrl> read_enroll_beacon(std::span<const std::uint8_t> datagram, std::string_view source_ip) {
  std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  if (!is_valid_utf8(text)) return std::nullopt;
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  auto url = parse_add_device_url(text);
  if (!url) return std::nullopt;
  url->address = ports::SocketAddr{std::string(source_ip), url->address->port};
  return std::move(*url);
}

bool SeenOffers::record(AddDeviceUrl offer) {
  const std::string key = crypto::hex_lower(offer.enroll_id);
  return map_.with([&](Map& m) {
    // Raised for repeats too, so hearing an offer again makes it the newest and protects it from
    // the next eviction.
    const std::uint64_t seq = ++m.counter;
    auto it = m.entries.find(key);
    if (it != m.entries.end()) {
      // Read before the entry is overwritten; afterwards the old address is gone.
      const bool had_address = it->second.offer.address.has_value();
      it->second = Entry{std::move(offer), seq};
      return !had_address;
    }
    // Reached just for a new id, so a repeat never evicts. With 64 entries, the one with the
    // lowest seq goes and the new offer makes 64 again.
    while (m.entries.size() >= kSeenOffersCap) {
      m.entries.erase(std::min_element(m.entries.begin(), m.entries.end(),
                                       [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; }));
    }
    m.entries.emplace(key, Entry{std::move(offer), seq});
    return true;
  });
}

Result<AddDeviceUrl> SeenOffers::match_code(std::string_view numeric_code, std::string_view enroll_id_hex) const {
  if (numeric_code.size() != 6 ||
      !std::all_of(numeric_code.begin(), numeric_code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(ErrorKind::InvalidArgument, "numeric_code must be 6 digits");
  }
  // Decoded merely to check the form; the comparison below uses the text.
  if (!enroll_id_hex.empty() && !crypto::hex_decode_array<16>(enroll_id_hex)) {
    return fail(ErrorKind::InvalidArgument, "bad enroll_id");
  }
  return map_.with([&](const Map& m) -> Result<AddDeviceUrl> {
    const AddDeviceUrl* found = nullptr;
    for (const auto& [key, e] : m.entries) {
      if (!enroll_id_hex.empty() && key != enroll_id_hex) continue;
      if (!e.offer.address) continue;
      if (derive_six_digit_code(e.offer.enroll_id, e.offer.e_eph_pub, crypto::labels::kEnrollCode).text != numeric_code) {
        continue;
      }
      // The search goes on after a first match, because a second one must turn the answer into a
      // refusal.
      if (found != nullptr) {
        return fail(ErrorKind::InvalidArgument,
                    "more than one enrollment offer matches that code; scan its QR code instead");
      }
      found = &e.offer;
    }
    if (found == nullptr) {
      return fail(ErrorKind::InvalidArgument, "no enrollment offer matches that code (is the other device showing one?)");
    }
    // Copied out while the lock is held; `found` points into the map.
    return *found;
  });
}

std::size_t SeenOffers::size() const {
  return map_.with([](const Map& m) { return m.entries.size(); });
}

}  // namespace qv::enroll
