// The roster as it travels between the devices of one account in a
// "roster-sync" control message: keys and certificate as hex texts, the two
// versioned fields as they are. The control-line codec reads and writes these
// records; this header only fixes their fields and the conversions to and
// from roster entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/identity/roster/roster_entry.h"
#include "core/identity/roster/versioned_field.h"

namespace qv::identity {

template <class T>
using WireVersioned = VersionedField<T>;

struct RosterEntryWire {
  std::string deviceId;
  std::string devicePub;  // 64 hex digits
  std::string certBody;   // hex, two digits per byte
  std::string certSig;    // 128 hex digits
  WireVersioned<std::string> displayName;
  WireVersioned<std::int64_t> lastActiveAt;

  friend bool operator==(const RosterEntryWire&, const RosterEntryWire&) = default;
};

struct RosterSync {
  WireVersioned<std::uint64_t> rosterVersion;
  std::vector<RosterEntryWire> entries;

  friend bool operator==(const RosterSync&, const RosterSync&) = default;
};

// The row that carries `entry` in an outbound roster: hex in lower case, the
// versioned fields copied whole. Nothing is checked or shortened.
RosterEntryWire roster_entry_to_sync_wire(const RosterEntry& entry);

// The entry a received row describes: hex of either case decoded, ids folded
// to lower case, the display name cut to at most 63 bytes on a character
// boundary. Fails with Protocol "roster wire: bad device_pub" (not 32 bytes of
// hex), "roster wire: bad cert_body" or "roster wire: bad cert_sig" (not 64
// bytes). The certificate is not checked here.
Result<RosterEntry> roster_entry_from_sync_wire(const RosterEntryWire& wire);

// The longest prefix of `name` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string cut_name_bytes(std::string name, std::size_t max_bytes);

}  // namespace qv::identity
