// What a scan hears: the service UUIDs, service data and connectable flag of
// one advert, normalised into a sighting's beacon bytes.
//
// Input: one byte for the connectable flag (0 absent, 1 yes, else no), then
// entries: 0x00 and 16 bytes (a listed UUID), or 0x01, 16 bytes, a length
// byte and that many bytes (service data under that UUID).
#include <cstddef>
#include <cstdint>

#include "ble/actor/folded_beacon.h"
#include "core/wires/ble/advert_beacon.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::ble;
  if (size == 0) return 0;
  gatt::AdvertData advert;
  if (data[0] == 1) advert.connectable = true;
  if (data[0] > 1) advert.connectable = false;
  std::size_t i = 1;
  auto take_uuid = [&](gatt::Uuid& u) {
    if (size - i < 16) return false;
    std::copy(data + i, data + i + 16, u.bytes.begin());
    i += 16;
    return true;
  };
  while (i < size) {
    const std::uint8_t tag = data[i++];
    gatt::Uuid u;
    if (!take_uuid(u)) break;
    if (tag == 0) {
      advert.service_uuids.push_back(u);
      continue;
    }
    if (i >= size) break;
    const std::size_t wanted = data[i++];
    const std::size_t n = std::min(wanted, size - i);
    advert.service_data.emplace_back(u, gatt::Bytes(data + i, data + i + n));
    i += n;
  }
  auto beacon = actor::sighting_beacon(advert);
  if (!beacon || beacon->empty()) return 0;
  QV_FUZZ_CHECK(beacon->size() >= 8);
  if (!advert.connectable.value_or(true)) {
    // Heard in a non-connectable advert: a zero byte, then a beacon that parses.
    QV_FUZZ_CHECK((*beacon)[0] == 0);
    QV_FUZZ_CHECK(qv::wires::parse_ble_scan_response(qv::crypto::ByteView(*beacon).subspan(1)).has_value());
    return 0;
  }
  // A beacon that parses folds to a UUID whose sighting is that beacon again.
  if (auto folded = actor::fold_beacon(qv::crypto::ByteView(*beacon))) {
    auto again = actor::sighting_beacon(gatt::AdvertData{{*folded}, {}, true});
    QV_FUZZ_CHECK(again && actor::fold_beacon(qv::crypto::ByteView(*again)) == folded);
  }
  return 0;
}
