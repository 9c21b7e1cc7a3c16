/*
 * Converts roster entries to and from the hex-text rows exchanged between devices. Outbound rows
 * are plain copies; inbound ones are decoded in the order key, certificate body, signature, and
 * the first bad field ends the conversion. The name is shortened before the ids are normalized.
 */
#include "core/identity/roster/roster_sync.h"

#include <algorithm>

#include "core/domain/crypto/hex.h"
#include "core/identity/roster/roster_names.h"

namespace qv::identity {
namespace {

}  // namespace

RosterEntryWire roster_entry_to_sync_wire(const RosterEntry& entry) {
  return {entry.device_id,
          crypto::hex_lower(entry.device_pub),
          crypto::hex_lower(entry.cert_cbor),
          crypto::hex_lower(entry.cert_sig),
          entry.name,
          entry.last_active};
}

std::string cut_name_bytes(std::string name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  // name[cut] is in range because the name is longer than max_bytes. For "aé" (61 C3 A9) and a
  // limit of 2, name[2] is a continuation byte, so cut drops to 1 and "a" remains.
  std::size_t cut = max_bytes;
  // Back off while the first dropped byte continues the character before it.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

Result<RosterEntry> roster_entry_from_sync_wire(const RosterEntryWire& wire) {
  RosterEntry e;
  e.device_id = wire.deviceId;
  if (!crypto::hex_decode_into(wire.devicePub, e.device_pub)) {
    return fail(ErrorKind::Protocol, "roster wire: bad device_pub");
  }
  auto body = crypto::hex_decode(wire.certBody);
  if (!body) return fail(ErrorKind::Protocol, "roster wire: bad cert_body");
  e.cert_cbor = std::move(*body);
  if (!crypto::hex_decode_into(wire.certSig, e.cert_sig)) return fail(ErrorKind::Protocol, "roster wire: bad cert_sig");
  e.name = wire.displayName;
  e.name.value = cut_name_bytes(std::move(e.name.value), kRosterNameMaxBytes);
  e.last_active = wire.lastActiveAt;
  normalize_roster_entry_ids(e);
  return e;
}

}  // namespace qv::identity
