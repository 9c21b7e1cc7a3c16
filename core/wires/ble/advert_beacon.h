// What a device shows nearby over BLE: a short byte string the radio folds
// into its advertised service UUID, and a scanning device hands back.
//
//   rendezvous form, 8 bytes:   the quick-share rendezvous token
//   identity form, 9 or 10:     0x02, the 8-byte device token, then 0x01 when
//                               the device is hidden (not nearby-visible)
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::wires {

using BleToken = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t kBeaconIdentityTag = 0x02;
inline constexpr std::uint8_t kBeaconHiddenFlag = 0x01;

enum class BeaconForm : std::uint8_t { Rendezvous = 0, Identity = 1 };

struct AdvertBeacon {
  bool identity_form = false;
  bool hidden = false;  // identity form only: bit 0 of byte 9
  BleToken token{};
  friend bool operator==(const AdvertBeacon&, const AdvertBeacon&) = default;
};

// The bytes to advertise. `hidden` counts only in the identity form.
crypto::Bytes encode_advert_beacon(BeaconForm form, bool hidden, const BleToken& token);

// By length n: n < 8 fails with Protocol "ble scan-response too short: {n} < 8";
// n = 8 is a rendezvous token; n > 8 with byte 0 = 0x02 is the identity form
// (token = bytes 1..8, hidden = bit 0 of byte 9 when present, later bytes
// ignored); any other n > 8 is a rendezvous token of the first 8 bytes.
Result<AdvertBeacon> parse_ble_scan_response(crypto::ByteView bytes);

// The device token of a 32-byte public device key: the first 8 bytes of
// SHA-256(key || the BLE visibility label).
BleToken derive_ble_visible_key(const crypto::Ed25519PublicKey& device_pub);

}  // namespace qv::wires
