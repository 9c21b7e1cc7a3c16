/*
 * Packs a beacon into the 16 bytes of one service UUID and recovers beacon bytes from a heard
 * advert. Both directions share the prefix and the two flag bits, so a change to the layout has to
 * be made on both sides at once. Recovery picks one source, then decides by its length and the
 * advert's connectable flag what the sighting carries.
 */
#include "ble/actor/folded_beacon.h"

#include <algorithm>

#include "core/wires/ble/advert_beacon.h"

namespace qv::ble::actor {

namespace {

constexpr std::array<std::uint8_t, 7> kFoldedPrefix{0xc6, 0xe9, 0x00, 0x05, 0x0b, 0x1e, 0x41};
constexpr std::uint8_t kFormBit = 0x01;
constexpr std::uint8_t kFlagBit = 0x02;

bool is_folded(const gatt::Uuid& u) { return std::equal(kFoldedPrefix.begin(), kFoldedPrefix.end(), u.bytes.begin()); }

gatt::Bytes unfold(const gatt::Uuid& u) {
  wires::BleToken token;
  std::copy_n(u.bytes.begin() + 8, token.size(), token.begin());
  const auto form = (u.bytes[7] & kFormBit) ? wires::BeaconForm::Identity : wires::BeaconForm::Rendezvous;
  return wires::encode_advert_beacon(form, (u.bytes[7] & kFlagBit) != 0, token);
}

}  // namespace

std::optional<gatt::Uuid> fold_beacon(crypto::ByteView beacon) {
  auto parsed = wires::parse_ble_scan_response(beacon);
  if (!parsed) return std::nullopt;
  gatt::Uuid u;
  std::copy(kFoldedPrefix.begin(), kFoldedPrefix.end(), u.bytes.begin());
  // Identity and hidden together give 0x03; a rendezvous beacon that is not hidden gives 0x00.
  u.bytes[7] = static_cast<std::uint8_t>((parsed->identity_form ? kFormBit : 0) | (parsed->hidden ? kFlagBit : 0));
  std::copy(parsed->token.begin(), parsed->token.end(), u.bytes.begin() + 8);
  return u;
}

std::optional<gatt::Bytes> sighting_beacon(const gatt::AdvertData& advert) {
  const std::size_t listed = std::min(advert.service_uuids.size(), kMaxAdvertServiceUuids);
  std::vector<gatt::Uuid> uuids(advert.service_uuids.begin(), advert.service_uuids.begin() + listed);
  const bool lists_control = std::find(uuids.begin(), uuids.end(), gatt::kControlService) != uuids.end();

  std::optional<gatt::Bytes> beacon;
  for (const auto& [uuid, data] : advert.service_data) {
    if (uuid == gatt::kControlService) {
      beacon = data;
      break;
    }
  }
  if (!beacon) {
    // Sorting makes the choice among several folded UUIDs independent of the order the advert
    // lists them in.
    std::sort(uuids.begin(), uuids.end());
    uuids.erase(std::unique(uuids.begin(), uuids.end()), uuids.end());
    for (const auto& u : uuids) {
      if (is_folded(u)) {
        beacon = unfold(u);
        break;
      }
    }
  }

  // An advert that does not say whether it is connectable counts as connectable.
  const bool connectable = advert.connectable.value_or(true);
  // Shorter service data falls through to the control-service check below, and a folded UUID
  // beside it is not consulted.
  if (beacon && beacon->size() >= 8) {
    if (connectable) return beacon;
    auto parsed = wires::parse_ble_scan_response(*beacon);
    if (!parsed) return std::nullopt;
    auto encoded = wires::encode_advert_beacon(
        parsed->identity_form ? wires::BeaconForm::Identity : wires::BeaconForm::Rendezvous, parsed->hidden,
        parsed->token);
    gatt::Bytes out{0};
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
  }
  if (connectable && lists_control) return gatt::Bytes{};
  return std::nullopt;
}

}  // namespace qv::ble::actor
