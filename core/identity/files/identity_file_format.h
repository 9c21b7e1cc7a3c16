// The two small identity files beside the key store, and their frozen names.
//
// self_cert.bin: the device's own certificate as the account key signed it.
//   offset 0      4  magic "QVIC"
//   offset 4      2  version 1, u16 little-endian (01 00)
//   offset 6      4  N, the length of the certificate body, u32 big-endian
//   offset 10     N  the CertBody bytes exactly as signed
//   offset 10+N  64  the account key's Ed25519 signature over the body
//   The file is exactly N + 74 bytes.
//
// account_id.bin: the account id when it is not the default one (the
// lower-case hex SHA-256 of the account public key); without the file the
// default applies.
//   offset 0      4  magic "QVID"
//   offset 4      2  version 1, u16 little-endian (01 00)
//   offset 6     32  the account id value; the AccountId text is its lower-case hex
//   The file is exactly 38 bytes.
//
// Both are replaced whole through the core's atomic writer
// (platform::write_atomic).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/identity/identity_names.h"

namespace qv::identity::files {

using names::kAccountIdFile;
using names::kSelfCertFile;

inline constexpr std::array<std::uint8_t, 6> kSelfCertHeader = {'Q', 'V', 'I', 'C', 0x01, 0x00};
inline constexpr std::array<std::uint8_t, 6> kAccountIdHeader = {'Q', 'V', 'I', 'D', 0x01, 0x00};

inline constexpr std::size_t kSelfCertLengthOffset = 6;
inline constexpr std::size_t kSelfCertBodyOffset = 10;
inline constexpr std::size_t kSelfCertSignatureSize = 64;
// Header, length and signature: the size of a file with an empty body.
inline constexpr std::size_t kSelfCertOverhead = kSelfCertBodyOffset + kSelfCertSignatureSize;  // 74

inline constexpr std::size_t kAccountIdValueSize = 32;
inline constexpr std::size_t kAccountIdFileSize = kAccountIdHeader.size() + kAccountIdValueSize;  // 38

}  // namespace qv::identity::files
