// rotations.bin, as written and read:
//
//   offset 0  4 bytes  "QVRT"
//   offset 4  2 bytes  format version, little-endian, 1
//   offset 6  rest     the RotationFile as one compact JSON value (UTF-8), to
//                      the end of the file; no length, no checksum:
//
//   {"epoch":{"value":u64,"rev":u64,"ts":i64,"writer":str},
//    "records":[AccountRotateWire, ...],      oldest first
//    "retired":["64 hex", ...]}               oldest first
//
// Members are written in the order shown (records as account_rotate_wire.h
// writes them). The reader needs epoch and records, reads a missing retired as
// empty, refuses a member given twice, skips unknown ones, also takes each
// object written as an array of its member values in the order shown, and
// allows only whitespace after the value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/roster/versioned_field.h"
#include "core/identity/rotation/account_rotate_wire.h"

namespace qv::identity {

inline constexpr std::array<std::uint8_t, 4> kRotationMagic = {'Q', 'V', 'R', 'T'};
inline constexpr std::uint16_t kRotationFormatVersion = 1;
inline constexpr std::size_t kRotationHeaderSize = 6;

struct RotationFile {
  RosterVersion epoch;                     // the version of the newest rotation adopted
  std::vector<AccountRotateWire> records;  // oldest first
  std::vector<std::string> retired;        // hex of each retired account key, oldest first

  friend bool operator==(const RotationFile&, const RotationFile&) = default;
};

// Header and compact JSON. Fails with Internal "encode rotations: {why}" when
// a text is not UTF-8 and so cannot be written as JSON.
Result<crypto::Bytes> encode_rotation_file(const RotationFile& file);

// The file's contents. Fails with Internal "rotation store: bad magic" (fewer
// than 6 bytes, another magic or a version other than 1) or "rotation store:
// {why}" with the JSON reader's fault. Record fields are kept as texts.
Result<RotationFile> decode_rotation_file(crypto::ByteView bytes);

}  // namespace qv::identity
