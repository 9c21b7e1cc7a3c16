/*
 * Builds and reads the short byte string a device advertises over BLE, and derives the device
 * token that its identity form can carry. Encoder and parser share the tag and flag constants, so
 * a layout change has to reach both.
 */
#include "core/wires/ble/advert_beacon.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"

namespace qv::wires {

namespace {
// Must equal the size of BleToken, since the parser copies this many bytes into one.
constexpr std::size_t kBeaconTokenSize = 8;
}  // namespace

crypto::Bytes encode_advert_beacon(BeaconForm form, bool hidden, const BleToken& token) {
  crypto::Bytes out;
  switch (form) {
    case BeaconForm::Rendezvous:
      out.assign(token.begin(), token.end());
      break;
    case BeaconForm::Identity:
      out.reserve(10);
      out.push_back(kBeaconIdentityTag);
      out.insert(out.end(), token.begin(), token.end());
      if (hidden) out.push_back(kBeaconHiddenFlag);
      break;
  }
  return out;
}

Result<AdvertBeacon> parse_ble_scan_response(crypto::ByteView bytes) {
  const std::size_t n = bytes.size();
  if (n < kBeaconTokenSize) {
    return fail(ErrorKind::Protocol, fmt::format("ble scan-response too short: {} < {}", n, kBeaconTokenSize));
  }
  AdvertBeacon b;
  // The length test comes first because an 8-byte rendezvous token may itself begin with 0x02.
  if (n > kBeaconTokenSize && bytes[0] == kBeaconIdentityTag) {
    b.identity_form = true;
    std::copy_n(bytes.begin() + 1, kBeaconTokenSize, b.token.begin());
    // Byte 9 is read only when n is at least 10; without it the device counts as visible.
    b.hidden = n > kBeaconTokenSize + 1 && (bytes[kBeaconTokenSize + 1] & kBeaconHiddenFlag) != 0;
  } else {
    std::copy_n(bytes.begin(), kBeaconTokenSize, b.token.begin());
  }
  return b;
}

BleToken derive_ble_visible_key(const crypto::Ed25519PublicKey& device_pub) {
  crypto::Sha256 h;
  h.update(device_pub);
  h.update(crypto::as_bytes(crypto::labels::kBleVisibility));
  const auto digest = h.finish();
  BleToken token{};
  // Keeps 8 of the digest's 32 bytes.
  std::copy_n(digest.begin(), token.size(), token.begin());
  return token;
}

}  // namespace qv::wires
