// The text layout of the two nearby codes that one device shows as a QR code
// and another scans, shared by their writers and readers.
//
// Both are URIs with the program's own scheme and a query of "key=value"
// segments joined by "&". Binary fields are base64url without padding; text
// fields are percent-encoded (percent_encoding.h). Readers ignore keys they do
// not know, so a later version can add fields without breaking older readers.
//
//   pairing code:     qv-nearby://v1/pair?dk=&fp=&n=&a=&nm=&ty=
//   quick-share code: qv-nearby://v1/quick?m=send&ek=&dk=&fp=&n=&exp=
//                     (readers also take up to four "a", and "nm" and "ty")
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/crypto/bytes.h"

namespace qv::nearby {

inline constexpr std::string_view kScheme = "qv-nearby://";
inline constexpr std::string_view kPairingPrefix = "qv-nearby://v1/pair?";
inline constexpr std::string_view kQuickSharePrefix = "qv-nearby://v1/quick?";
// What follows the version in a quick-share code.
inline constexpr std::string_view kQuickSharePath = "/quick?";
inline constexpr std::uint8_t kQuickShareVersion = 1;
inline constexpr std::string_view kQuickShareModeSend = "send";

// Outside input is refused above this many bytes, before anything is parsed.
// A code this program writes stays far below it: the fixed fields take about
// 150 bytes and device names are at most 63 bytes before encoding.
inline constexpr std::size_t kMaxCodeBytes = 1024;
inline constexpr std::size_t kMaxQuickShareAddresses = 4;

// Query keys.
inline constexpr std::string_view kKeyDeviceKey = "dk";
inline constexpr std::string_view kKeyFingerprint = "fp";
inline constexpr std::string_view kKeyNonce = "n";
inline constexpr std::string_view kKeyAddress = "a";
inline constexpr std::string_view kKeyName = "nm";
inline constexpr std::string_view kKeyType = "ty";
inline constexpr std::string_view kKeyMode = "m";
inline constexpr std::string_view kKeyEphemeralKey = "ek";
inline constexpr std::string_view kKeyExpiry = "exp";

// Decoded sizes of the binary fields.
inline constexpr std::size_t kDeviceKeySize = 32;
inline constexpr std::size_t kFingerprintSize = 32;
inline constexpr std::size_t kEphemeralKeySize = 32;
inline constexpr std::size_t kNonceSize = 16;

using DeviceKey = crypto::ByteArray<kDeviceKeySize>;      // the device's Ed25519 public key
using CertFingerprint = crypto::ByteArray<kFingerprintSize>;  // SHA-256 of the device's TLS certificate
using EphemeralKey = crypto::ByteArray<kEphemeralKeySize>;  // the quick-share window's ephemeral public key
using CodeNonce = crypto::ByteArray<kNonceSize>;

}  // namespace qv::nearby
