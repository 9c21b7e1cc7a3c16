// Enroll beacons are datagrams any host on the LAN may send. Beyond not
// crashing: an accepted beacon names the sender's address, and its offer
// builds back to a URL that reads the same; the seen-offer map stays within
// its cap whatever arrives.
#include <cstddef>
#include <cstdint>

#include "core/services/enroll/seen_offers.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qv::enroll::SeenOffers seen;
  const auto offer = qv::enroll::read_enroll_beacon({data, size}, "10.0.0.7");
  if (!offer) return 0;
  QV_FUZZ_CHECK(offer->address && offer->address->ip == "10.0.0.7");
  const auto again = qv::enroll::parse_add_device_url(qv::enroll::build_add_device_url(*offer));
  QV_FUZZ_CHECK(again.has_value() && *again == *offer);
  (void)seen.record(*offer);
  QV_FUZZ_CHECK(seen.size() <= qv::enroll::kSeenOffersCap);
  return 0;
}
