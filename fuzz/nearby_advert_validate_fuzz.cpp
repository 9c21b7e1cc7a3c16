// The nearby scan's datagram validation: never crashes, and whatever it
// accepts is within the scan's rules, and written out again reads back equal.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/services/discovery/nearby_advert.h"
#include "core/services/discovery/nearby_scan.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::discovery;
  auto advert = validate_nearby_advert(std::span<const std::uint8_t>(data, size), "");
  if (!advert) return 0;
  QV_FUZZ_CHECK(size <= kNearbyMaxDatagram);
  const bool hidden = advert->orv.device_id == kDarkNearbyDeviceId && advert->fingerprint.empty();
  QV_FUZZ_CHECK(advert->orv.device_id.size() == 64 && (advert->fingerprint.size() == 64 || hidden));
  QV_FUZZ_CHECK(!hidden || !advert->friend_tokens.empty());
  QV_FUZZ_CHECK(advert->alias.size() <= 128 && advert->orv.type.size() <= 32);
  const std::string again = serialize_nearby_advert(*advert);
  // Escapes and the writer's fixed members may make the written form longer
  // than the datagram it came from; past the datagram limit the validator
  // refuses it by design, so only a text that fits can be read back.
  if (again.size() <= kNearbyMaxDatagram) {
    auto back = validate_nearby_advert(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()), "");
    QV_FUZZ_CHECK(back.has_value());
    QV_FUZZ_CHECK(*back == *advert);
  }
  auto device = nearby_device_from(*advert, qv::lan::DatagramSource{"10.0.0.1", 1, false}, 53318);
  QV_FUZZ_CHECK(device.friend_tokens.size() <= kNearbyFriendTokenCap);
  return 0;
}
