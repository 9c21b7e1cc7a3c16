/*
 * Reads and changes contacts kept as versioned JSON fields, one per account under a common key
 * prefix. Local edits go through pin_friend_contact and mark_contact_removed, which write with
 * put_contact_field so that the revision rises and the key is marked as changed. Fields from other
 * devices come in through admit_synced_contact_fields, which keeps the sender's stamp. Neither
 * path lets a different key replace the one held for a current friend. The lookups work on the
 * field map alone and hand out a key just for contacts at the Friend level.
 */
#include "core/services/friends/contact_store.h"

#include <algorithm>

#include "core/domain/saturating.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/versioned_field.h"
#include "core/obs/log.h"

namespace qv::friends {
namespace detail_contact_store {

// The field's stamp in the one last-writer-wins order the synced stores share.
identity::VersionedField<int> stamp_of(const VersionedJsonField& f) { return {0, f.rev, f.ts, f.writer}; }

bool all_zero(const crypto::Ed25519PublicKey& key) {
  return std::ranges::all_of(key, [](std::uint8_t b) { return b == 0; });
}

}  // namespace detail_contact_store
using namespace detail_contact_store;

// 0 is a friend, 1 a contact that is blocked or removed, 255 an account for which no contact could
// be read. Callers that compare with 0 treat the last two alike.
std::uint8_t contact_level_of(const VersionedJsonFields& fields, std::string_view account) {
  const auto c = synced_contact_of(fields, account);
  if (!c) return 255;
  return c->level == ContactLevel::Friend ? 0 : 1;
}

std::expected<crypto::Ed25519PublicKey, ContactStoreError> contact_of(const VersionedJsonFields& fields,
                                                                     std::string_view account) {
  auto c = require_friend_contact(fields, account);
  if (!c) return std::unexpected(std::move(c.error()));
  return c->pubkey;
}

std::expected<SyncedContact, ContactStoreError> require_friend_contact(const VersionedJsonFields& fields,
                                                              std::string_view account) {
  auto c = synced_contact_of(fields, account);
  if (!c || c->level != ContactLevel::Friend) return std::unexpected(ContactNotFriend{std::string(account)});
  return std::move(*c);
}

std::vector<std::string> list_synced_contacts(const VersionedJsonFields& fields) {
  std::vector<std::string> out;
  // The map is ordered, so the contact keys lie together: start at the first key not below the
  // prefix and stop at the first one without it.
  for (auto it = fields.lower_bound(std::string(kContactKeyPrefix));
       it != fields.end() && it->first.starts_with(kContactKeyPrefix); ++it) {
    const auto account = std::string_view(it->first).substr(kContactKeyPrefix.size());
    if (contact_level_of(fields, account) == 0) out.emplace_back(account);
  }
  return out;
}

// `pos` is the caller's cursor and ends up past the returned account, so repeated calls walk the
// list. With a friend, a blocked contact and an unknown account, the calls return the second (pos
// 2), the third (pos 3), then none.
std::optional<std::string> next_non_friend_account(const VersionedJsonFields& fields,
                                                   const std::vector<std::string>& accounts, std::size_t& pos) {
  while (pos < accounts.size()) {
    const std::string& account = accounts[pos++];
    if (contact_level_of(fields, account) != 0) return account;
  }
  return std::nullopt;
}

// Finds whose device a certificate belongs to by trying each friend's key on it; the first key
// that verifies names the account. Blocked and removed contacts are not tried, so their devices
// give none.
std::optional<ContactRecord> next_contact_record(const VersionedJsonFields& fields, std::string_view device_cert) {
  auto envelope = identity::decode_cert_envelope(device_cert);
  if (!envelope) return std::nullopt;
  for (const auto& account : list_synced_contacts(fields)) {
    auto c = synced_contact_of(fields, account);
    if (!c) continue;
    auto body = identity::verify_device_cert(*envelope, c->pubkey);
    if (!body) continue;
    return ContactRecord{account, c->pubkey, identity::key_id_hex(body->did)};
  }
  return std::nullopt;
}

void put_contact_field(ContactStore& store, std::string_view account, const SyncedContact& c, std::int64_t ts,
                       std::string_view writer) {
  const std::string key = contact_key(account);
  auto& field = store.fields[key];
  // The new value is built in full before the assignment, so field.rev here is still the held
  // revision. The saturating add stops at the maximum instead of wrapping to a low revision that
  // would lose to older writes.
  field = VersionedJsonField{contact_to_sync_value(c), add_saturating(field.rev, 1), ts, std::string(writer)};
  store.changed_keys.insert(key);
}

// Makes the account a friend with this key. Both refusals come before the write, so a failed call
// leaves the store as it was. A blocked or removed contact may take a new key; a current friend
// may not.
std::expected<void, ContactStoreError> pin_friend_contact(ContactStore& store, std::string_view account,
                                                          const crypto::Ed25519PublicKey& key, std::int64_t ts,
                                                          std::string_view writer) {
  const auto existing = synced_contact_of(store.fields, account);
  if (existing && existing->level == ContactLevel::Friend && existing->pubkey != key)
    return std::unexpected(ContactPinMismatch{std::string(account)});
  // The cap applies to a new key alone; rewriting a held field does not grow the map, so it works
  // in a full store.
  if (!store.fields.contains(contact_key(account)) && store.fields.size() >= kContactFieldsCap)
    return std::unexpected(ContactStoreFull{kContactFieldsCap});
  SyncedContact c;
  if (existing) {
    // Starts from the held contact so that its handle, device list and creation time survive the
    // change of level.
    c = *existing;
  } else {
    c.account_id = std::string(account);
    c.created_at = ts;
  }
  c.level = ContactLevel::Friend;
  c.pubkey = key;
  put_contact_field(store, account, c, ts, writer);
  return {};
}

void mark_contact_removed(ContactStore& store, std::string_view account, std::int64_t ts, std::string_view writer) {
  const std::string key = contact_key(account);
  const auto current = contact_field_of(store.fields, account);
  // A second removal writes nothing, so the revision and time of the first one stand.
  if (current && current->level == ContactLevel::Removed) return;
  // With no readable contact, or a blocked one whose key is all zero, the field is erased instead
  // of being rewritten as removed. Its changed mark goes too, so the mark does not outlive the
  // field.
  if (!current || (current->level == ContactLevel::Blocked && all_zero(current->pubkey))) {
    store.fields.erase(key);
    store.changed_keys.erase(key);
    return;
  }
  // Built afresh: the key and creation time are carried over, while the handle, device list and
  // other settings fall back to their defaults.
  SyncedContact removed;
  removed.account_id = std::string(account);
  removed.level = ContactLevel::Removed;
  removed.pubkey = current->pubkey;
  removed.created_at = current->created_at;
  put_contact_field(store, account, removed, ts, writer);
}

std::string encode_contact_store(const ContactStore& store) {
  return encode_owned_fields(store.fields, store.owner_account);
}

// Merges another device's contact fields into the store, each judged on its own, so a refused
// field does not stop the rest. changed_keys is not touched here; the result tells the caller what
// happened.
ContactAdmission admit_synced_contact_fields(ContactStore& store, const VersionedJsonFields& incoming) {
  ContactAdmission out;
  for (auto it = incoming.lower_bound(std::string(kContactKeyPrefix));
       it != incoming.end() && it->first.starts_with(kContactKeyPrefix); ++it) {
    const auto& [key, field] = *it;
    const auto account = std::string_view(key).substr(kContactKeyPrefix.size());
    const auto theirs = contact_from_sync_value(account, field.value_json);
    if (!theirs) continue;
    // Decoded before the write below, so it still shows the old level when the unfriended list is
    // filled.
    const auto ours = synced_contact_of(store.fields, account);
    if (ours && ours->level == ContactLevel::Friend && theirs->level == ContactLevel::Friend &&
        ours->pubkey != theirs->pubkey) {
      // A friend's pin moves only along its own signed key chain, never by sync.
      log::warn(kFriendsLogTarget, "dropping conflicting synced contact field",
                {{"key", key}, {"error", contact_store_error_text(ContactPinMismatch{std::string(account)})}});
      continue;
    }
    const auto held = store.fields.find(key);
    if (held == store.fields.end() && store.fields.size() >= kContactFieldsCap) continue;
    const std::uint64_t local_rev = held == store.fields.end() ? 0 : held->second.rev;
    // Limits how far one synced field can push the revision: with 5 held, 5 + kMaxRevisionJump is
    // the highest accepted, and an account not held counts from 0. A revision near the maximum
    // would leave later edits no room to rise above it.
    if (field.rev > add_saturating(local_rev, kMaxRevisionJump)) continue;
    if (held != store.fields.end() && !identity::lww_newer(stamp_of(field), stamp_of(held->second))) continue;
    VersionedJsonField winner = field;
    // An incoming friend without a handle must not blank the one known here. Just the value is
    // patched; the stamp stays the sender's.
    if (theirs->level == ContactLevel::Friend && ours && !ours->handle.empty() && theirs->handle.empty())
      winner.value_json = value_with_handle(winner.value_json, ours->handle);
    if (held != store.fields.end() && held->second == winner) continue;
    store.fields[key] = std::move(winner);
    out.changed = true;
    // Only a written field changes a level, and the value written carries
    // the level it was decoded with: no second pass over the whole map.
    if (ours && ours->level == ContactLevel::Friend && theirs->level != ContactLevel::Friend)
      out.unfriended.emplace_back(account);
  }
  return out;
}

}  // namespace qv::friends
