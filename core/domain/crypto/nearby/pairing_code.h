// The pairing code: the first exchange of keys between two devices that have
// never met, for a permanent pairing. One device shows it as a QR code, the
// other scans it and starts a pairing with the device it names.
//
// Form (nearby_code_format.h): "qv-nearby://v1/pair?" then "dk=" device key,
// "&fp=" certificate fingerprint, "&n=" nonce (base64url), "&a=" address,
// "&nm=" name, "&ty=" device type (percent-encoded texts). Pure functions,
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/nearby/nearby_code_format.h"
#include "core/domain/error.h"

namespace qv::nearby {

// A pairing code as read.
struct PairingCode {
  std::string address;              // empty when the code has no "a"
  std::optional<std::string> name;  // absent when the code has no "nm"
  std::optional<std::string> type;  // absent when the code has no "ty"
  DeviceKey device_key{};
  CertFingerprint fingerprint{};
  CodeNonce nonce{};

  friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

// The code text. All six keys are always written, empty texts as empty
// values. Never fails.
std::string write_pairing_code(const DeviceKey& device_key, const CertFingerprint& fingerprint,
                               const CodeNonce& nonce, std::string_view address, std::string_view name,
                               std::string_view type);

// Reads a scanned code. Unknown keys and empty segments are ignored; a key
// given twice keeps its last value. Fails with Protocol and one of:
//   "pairing code: payload is over 1024 bytes ({length})"
//   "not a qv-nearby://v1/pair? URI"
//   "malformed query segment: {segment}"
//   "missing dk field", "missing fp field", "missing n field" (checked in that order)
//   "{key}: invalid base64url ({why})", "{key}: expected {size} bytes, got {length}"
// Nothing is returned in part.
Result<PairingCode> read_pairing_code(std::string_view text);

}  // namespace qv::nearby
