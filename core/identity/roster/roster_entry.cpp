/*
 * Converts between a signed certificate and the roster's entry for it, and folds an entry's id
 * texts to one spelling.
 */
#include "core/identity/roster/roster_entry.h"

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"

namespace qv::identity {

Result<RosterEntry> roster_entry_from_cert(const SignedCertBody& cert, std::uint64_t name_rev, std::int64_t now_ms) {
  auto body = decode_cert_body(cert.body);
  if (!body) return std::unexpected(std::move(body.error()));
  RosterEntry e;
  e.device_id = key_id_hex(body->did);
  // The device is its own writer here, so e.device_id must be set first.
  e.name = {body->name, name_rev, now_ms, e.device_id};
  e.last_active = {body->enrolled, 1, body->enrolled, e.device_id};
  // Kept as received and not re-encoded, because the signature covers exactly these bytes.
  e.cert_cbor = cert.body;
  e.device_pub = body->did;
  e.cert_sig = cert.signature;
  return e;
}

SignedCertBody roster_entry_cert(const RosterEntry& entry) { return {entry.cert_cbor, entry.cert_sig}; }

void normalize_roster_entry_ids(RosterEntry& entry) {
  entry.device_id = normalize_id_text(entry.device_id);
  entry.name.writer = normalize_id_text(entry.name.writer);
  entry.last_active.writer = normalize_id_text(entry.last_active.writer);
}

}  // namespace qv::identity
