// The byte form of a CertBody, shared by its encoder and its decoder. It is a
// subset of CBOR (RFC 8949) with exactly one encoding per body:
//
//   A6                       a map of exactly 6 pairs, definite length
//   61 'v'                   unsigned integer (major type 0): the version
//   63 'aid' 58 20 <32>      byte string: the account's Ed25519 public key
//   63 'did' 58 20 <32>      byte string: the device's Ed25519 public key
//   64 'name' <text>         text string (major type 3), UTF-8
//   64 'type' <text>         text string, UTF-8
//   68 'enrolled' <int>      major type 0 for v >= 0, major type 1 holding
//                            (-1 - v) for v < 0; milliseconds since the epoch
//
// Every head is written in its shortest form (argument < 24 in the initial
// byte, then 1, 2, 4 or 8 big-endian bytes after additional information 24 to
// 27). The key order is also CBOR's deterministic order (shorter key first,
// then bytewise). Nothing follows the sixth value. The decoder is more lenient
// about head length than the encoder (see cert_body.h); the signature is over
// the bytes as received, never a re-encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::identity::cert_format {

inline constexpr std::uint8_t kMajorUnsigned = 0;
inline constexpr std::uint8_t kMajorNegative = 1;
inline constexpr std::uint8_t kMajorBytes = 2;
inline constexpr std::uint8_t kMajorText = 3;
inline constexpr std::uint8_t kMajorMap = 5;

// Additional information values of a head: the argument follows in 1, 2, 4 or
// 8 bytes; 28 to 31 (reserved, indefinite length, break) are never valid here.
inline constexpr std::uint8_t kInfoOneByte = 24;
inline constexpr std::uint8_t kInfoTwoBytes = 25;
inline constexpr std::uint8_t kInfoFourBytes = 26;
inline constexpr std::uint8_t kInfoEightBytes = 27;

inline constexpr std::uint64_t kFieldCount = 6;
inline constexpr std::size_t kKeyBytes = 32;

inline constexpr std::string_view kKeyV = "v";
inline constexpr std::string_view kKeyAid = "aid";
inline constexpr std::string_view kKeyDid = "did";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyType = "type";
inline constexpr std::string_view kKeyEnrolled = "enrolled";

// The encoder's first buffer: enough for ordinary names and types.
inline constexpr std::size_t kEncodeReserve = 160;

}  // namespace qv::identity::cert_format
