// roster.bin, as written and read:
//
//   offset 0  4 bytes  "QVRS"
//   offset 4  2 bytes  format version, little-endian, 1
//   offset 6  rest     one compact JSON value (UTF-8), the roster:
//
//   {"version":{"value":u64,"rev":u64,"ts":i64,"writer":str},
//    "entries":[{"device_id":str,
//                "name":{"value":str,"rev":u64,"ts":i64,"writer":str},
//                "last_active":{"value":i64,"rev":u64,"ts":i64,"writer":str},
//                "device_pub":64 hex,"cert_cbor":hex,"cert_sig":128 hex}, ...]}
//
// Members are written in the order shown and entries in the map's order; the
// reader depends on neither. The reader needs every member, refuses one given
// twice, skips unknown ones, also takes any of these objects written as an
// array of its member values in the order shown, takes hex of either case, and
// allows only whitespace after the value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/roster/roster_entry.h"
#include "core/identity/roster/versioned_field.h"

namespace qv::identity {

inline constexpr std::array<std::uint8_t, 4> kRosterMagic = {'Q', 'V', 'R', 'S'};
inline constexpr std::uint16_t kRosterFormatVersion = 1;
inline constexpr std::size_t kRosterHeaderSize = 6;

struct RosterFileContents {
  RosterVersion version;
  std::vector<RosterEntry> entries;  // in file order; a later one with the same id wins
};

// The whole file: header and compact JSON. Infallible.
crypto::Bytes encode_roster_file(const RosterVersion& version, const RosterEntries& entries);

// The file's version and entries, ids folded to lower case. Fails with Internal:
//   "roster file malformed (magic)"        short header, other magic or version
//   "roster file malformed (json): {why}"  not JSON, or a member missing,
//                                          repeated or of the wrong type
//   "roster entry bad device_pub" / "roster entry bad cert_cbor" /
//   "roster entry bad cert_sig"            hex that is not the bytes it must be
// No certificate is checked here.
Result<RosterFileContents> decode_roster_file(crypto::ByteView bytes);

}  // namespace qv::identity
