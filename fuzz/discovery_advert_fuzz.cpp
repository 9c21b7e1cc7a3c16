// A datagram on the discovery port, as any host on the LAN may send it.
// Beyond not crashing: an advert that reads back writes the same advert again,
// and its certificate splits into a body and signature whose lengths add up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/discovery/account_lane/discovery_advert.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto advert = qv::discovery::read_discovery_advert(text);
  if (!advert) return 0;
  auto again = qv::discovery::read_discovery_advert(qv::discovery::write_discovery_advert(*advert));
  QV_FUZZ_CHECK(again.has_value());
  advert->enroll_offer.reset();  // never written
  QV_FUZZ_CHECK(*again == *advert);
  if (auto cert = qv::discovery::decode_advert_cert(advert->cert)) {
    QV_FUZZ_CHECK(qv::discovery::encode_advert_cert_bytes(cert->body, cert->signature).size() ==
                  cert->body.size() + 68);
  }
  return 0;
}
