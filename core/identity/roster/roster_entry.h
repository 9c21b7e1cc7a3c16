// RosterEntry: one device of the account as the roster holds it: the device's
// certificate, its key, and the two versioned fields the devices exchange.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/roster/versioned_field.h"

namespace qv::identity {

struct RosterEntry {
  std::string device_id;                    // DeviceId text; equals the map key
  VersionedField<std::string> name;         // display name
  VersionedField<std::int64_t> last_active; // milliseconds since the Unix epoch
  crypto::Bytes cert_cbor;                  // the CertBody bytes exactly as signed
  crypto::Ed25519PublicKey device_pub{};    // equals the certificate's did
  crypto::Ed25519Signature cert_sig{};      // the account key's signature over cert_cbor

  friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

// Entries by device id; the map has no meaningful order.
using RosterEntries = std::unordered_map<std::string, RosterEntry>;

// The entry a certificate describes: the id is the hash of the body's device
// key, the name comes with revision `name_rev` and time `now_ms`, the last-active
// field is the enrolment time at revision 1; all written by the device itself.
// Nothing is verified; a body that does not decode fails with its Protocol error.
Result<RosterEntry> roster_entry_from_cert(const SignedCertBody& cert, std::uint64_t name_rev, std::int64_t now_ms);

// The certificate an entry carries.
SignedCertBody roster_entry_cert(const RosterEntry& entry);

// `entry` with its device id and writer texts folded to lower case: ids are
// compared byte for byte, so each must have one spelling.
void normalize_roster_entry_ids(RosterEntry& entry);

}  // namespace qv::identity
