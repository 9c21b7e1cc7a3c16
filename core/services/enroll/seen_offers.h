// The add-device offers a joiner has heard on the local network: each
// beacon's URL with the address it came from, at most 64 (the one heard
// longest ago goes first), and the match of a typed code against them.
// Thread-safe ("seen offers lock", held only to update or match).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/services/enroll/add_device_url.h"

namespace qv::enroll {

inline constexpr std::size_t kSeenOffersCap = 64;

// The offer a beacon datagram announces (UTF-8, white space trimmed, an
// add-device URL), with the sender's address and the URL's port in place of
// the URL's address; nothing for any other datagram.
std::optional<AddDeviceUrl> read_enroll_beacon(std::span<const std::uint8_t> datagram, std::string_view source_ip);

class SeenOffers {
 public:
  // Records an offer; true when it is new (or had no address before), that
  // is when the offer-seen event is due.
  bool record(AddDeviceUrl offer);

  // The one seen offer whose code is `numeric_code`, among all (empty
  // `enroll_id_hex`) or the one with that id. InvalidArgument "numeric_code
  // must be 6 digits", "bad enroll_id", "no enrollment offer matches that
  // code (is the other device showing one?)", and "more than one enrollment
  // offer matches that code; scan its QR code instead": the six digits are a
  // public function of the beacon, so any host can announce a rival offer
  // with the same code. Offers without an address are skipped.
  Result<AddDeviceUrl> match_code(std::string_view numeric_code, std::string_view enroll_id_hex) const;

  std::size_t size() const;

 private:
  struct Entry {
    AddDeviceUrl offer;
    std::uint64_t seq = 0;
  };
  struct Map {
    std::map<std::string, Entry> entries;
    std::uint64_t counter = 0;
  };
  NamedMutex<Map> map_{"seen offers lock"};
};

}  // namespace qv::enroll
