// The quick-share code: a one-off send to a device this one is not paired
// with. The showing device writes it into a QR code for the scanning device.
//
// Form (nearby_code_format.h): "qv-nearby://v1/quick?" then "m=send", "&ek="
// ephemeral key, "&dk=" device key, "&fp=" certificate fingerprint, "&n="
// nonce (base64url) and "&exp=" expiry (decimal). Readers also take up to four
// addresses ("a", in order), a name ("nm") and a device type ("ty"). Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/nearby/nearby_code_format.h"
#include "core/domain/error.h"

namespace qv::nearby {

// A quick-share code as read.
struct QuickShareQr {
  std::vector<std::string> addresses;  // zero to four, in the order the code gives them
  std::optional<std::string> name;
  std::optional<std::string> type;
  EphemeralKey ek{};
  DeviceKey device_key{};
  CertFingerprint fingerprint{};
  CodeNonce nonce{};
  std::uint64_t expiry = 0;  // as the showing device wrote it; the reader does not judge it

  friend bool operator==(const QuickShareQr&, const QuickShareQr&) = default;
};

// What a showing device adds after the keys: its LAN address ("ip:port",
// written once), its name and its device type, each percent-encoded.
struct QuickShareQrExtras {
  std::optional<std::string> address;
  std::optional<std::string> name;
  std::optional<std::string> type;
};

// The code text, mode "send": m, ek, dk, fp, n, exp, then a, nm, ty when
// given. Never fails.
std::string write_quick_share_qr(const EphemeralKey& ek, const DeviceKey& device_key,
                                 const CertFingerprint& fingerprint, const CodeNonce& nonce, std::uint64_t expiry,
                                 const QuickShareQrExtras& extras = {});

// Reads a scanned code. Unknown keys and empty segments are ignored; a key
// given twice keeps its last value, except "a", whose values add up. Fails
// with Protocol and one of (checked in this order):
//   "quick-share QR: payload is over 1024 bytes ({length})"
//   "not a qv-nearby://v1/quick? URI"
//   "unsupported quick-share QR version `{first 16 characters}` (this build speaks v1)"
//   "quick-share QR: malformed query segment `{first 32 characters}`" or
//   "quick-share QR: more than 4 addresses", whichever the query shows first
//   "Quick Share code from a different app version — update both devices and try again
//    (the code says `{first 24 characters of the mode}`)"
//   for ek, dk, fp, n, exp in turn: "quick-share QR: missing `{key}` field", or the
//   field's decoding error ("{key}: invalid base64url ({why})",
//   "{key}: expected {size} bytes, got {length}", "quick-share QR: bad `exp` ({why})")
// A code without "m" is read as a send. Nothing is returned in part.
Result<QuickShareQr> read_quick_share_qr(std::string_view text);

}  // namespace qv::nearby
