/*
 * Picks which served devices join the account's roster in a removal plan and finds the key of one
 * served device. Both entry points pass each served entry through the same key check, so an entry
 * is known by the id its key hashes to. The plan then demands three more things of it: a proven
 * id, a signature by the account key and an id not yet taken.
 */
#include "core/session/device_removal/removal_plan.h"

#include <algorithm>
#include <set>
#include <string>

#include "core/domain/crypto/base64.h"
#include "core/identity/key_id.h"

namespace qv::session {
namespace {

// Returns nothing for a key that doesn't decode, has the wrong length or hashes to another id than
// the one claimed. The size test must precede the copy, which writes into a fixed-size array.
std::optional<crypto::Ed25519PublicKey> usable_key(const DeviceCert& cert) {
  auto bytes = crypto::base64_decode(cert.payload.device_pubkey);
  if (!bytes || bytes->size() != crypto::kPublicKeySize) return std::nullopt;
  crypto::Ed25519PublicKey key;
  std::ranges::copy(*bytes, key.begin());
  if (identity::key_id_hex(key) != identity::normalize_id_text(cert.payload.device_id)) return std::nullopt;
  return key;
}

}  // namespace

std::optional<crypto::Ed25519PublicKey> find_roster_device(std::span<const DeviceCert> served,
                                                           std::string_view device_id) {
  const std::string wanted = identity::normalize_id_text(device_id);
  for (const DeviceCert& cert : served) {
    auto key = usable_key(cert);
    if (key && identity::key_id_hex(*key) == wanted) return key;
  }
  return std::nullopt;
}

std::vector<identity::SignedCertBody> plan_device_removal(std::span<const identity::SignedCertBody> roster,
                                                          std::span<const DeviceCert> served,
                                                          const std::set<std::string>& proven,
                                                          std::string_view own_device_id, std::string_view account_id,
                                                          const crypto::Ed25519PublicKey& account_public) {
  std::set<std::string> known{identity::normalize_id_text(own_device_id)};
  for (const auto& cert : roster) {
    if (auto body = identity::decode_cert_body(cert.body)) known.insert(identity::key_id_hex(body->did));
  }
  std::vector<identity::SignedCertBody> plan(roster.begin(), roster.end());
  for (const DeviceCert& cert : served) {
    auto key = usable_key(cert);
    if (!key || !proven.contains(identity::key_id_hex(*key))) continue;
    if (!verify_served_device_cert(cert, account_id, account_public)) continue;
    // Inserting is both the duplicate test and the record of the new id. It stays last so that an
    // entry refused above can't occupy an id and shut out a valid one later in the list.
    if (!known.insert(identity::key_id_hex(*key)).second) continue;
    identity::CertBody body;
    body.v = static_cast<std::uint8_t>(cert.payload.v);
    body.aid = account_public;
    body.did = *key;
    body.name = cert.payload.name;
    body.type = cert.payload.type;
    // Served times are whole seconds and certificate bodies hold milliseconds: 1'700'000'000
    // becomes 1'700'000'000'000.
    body.enrolled = cert.payload.enrolled_at * 1000;
    plan.push_back({identity::encode_cert_body(body), {}});
  }
  return plan;
}

}  // namespace qv::session
