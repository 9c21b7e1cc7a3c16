// Private to the nearby code tests: fixed field values and their base64url
// texts, and a way to pad a code to an exact length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/domain/crypto/nearby/nearby_code_format.h"

namespace qv::nearby::testing {

template <std::size_t N>
crypto::ByteArray<N> counting_from(unsigned first) {
  crypto::ByteArray<N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return a;
}

inline const DeviceKey kDeviceKey = counting_from<32>(0x00);
inline const CertFingerprint kFingerprint = counting_from<32>(0xE0);
inline const EphemeralKey kEphemeralKey = counting_from<32>(0x40);
inline const CodeNonce kNonce = [] {
  CodeNonce n{};
  n.fill(0xFB);
  return n;
}();

inline constexpr std::string_view kDeviceKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr std::string_view kFingerprintText = "4OHi4-Tl5ufo6err7O3u7_Dx8vP09fb3-Pn6-_z9_v8";
inline constexpr std::string_view kEphemeralKeyText = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8";
inline constexpr std::string_view kNonceText = "-_v7-_v7-_v7-_v7-_v7-w";
inline constexpr std::string_view kThirtyOneBytesText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg";

// `code` with an ignored "&zz=xxx..." segment that makes it exactly `length`
// bytes long.
inline std::string padded_to(std::string code, std::size_t length) {
  code += "&zz=";
  code.append(length - code.size(), 'x');
  return code;
}

}  // namespace qv::nearby::testing
