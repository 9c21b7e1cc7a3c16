// The contact store's operations on its field map: lookups, local writes
// (each a new version whose key enters the changed-key set), the removal
// rule, the store's file form, and the admission of contact fields other
// devices of the account pushed. Pure apart from the admission's warning;
// the caller holds "contact store lock" for every call that takes the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/services/friends/contact_store_error.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/synced_contact.h"

namespace qv::friends {

// A revision more than this far past the local one (or past 0 for a new key)
// is taken for a forged or runaway field and skipped.
inline constexpr std::uint64_t kMaxRevisionJump = 1'000'000;

// 0 Friend, 1 Blocked, 255 no contact (absent, undecodable or Removed).
std::uint8_t contact_level_of(const VersionedJsonFields& fields, std::string_view account);
// The pinned key of a friend; ContactNotFriend otherwise.
std::expected<crypto::Ed25519PublicKey, ContactStoreError> contact_of(const VersionedJsonFields& fields,
                                                                     std::string_view account);
// The whole contact of a friend; ContactNotFriend otherwise.
std::expected<SyncedContact, ContactStoreError> require_friend_contact(const VersionedJsonFields& fields,
                                                              std::string_view account);
// The account ids of every contact at level Friend, in key order.
std::vector<std::string> list_synced_contacts(const VersionedJsonFields& fields);

// Steps `pos` through `accounts` to the next id whose contact is absent,
// Removed or Blocked and gives it (`pos` then past it); none at the end.
std::optional<std::string> next_non_friend_account(const VersionedJsonFields& fields,
                                                   const std::vector<std::string>& accounts, std::size_t& pos);

struct ContactRecord {
  std::string account_id;
  crypto::Ed25519PublicKey pubkey{};
  std::string device_id;  // lowercase hex SHA-256 of the certificate's device key
  friend bool operator==(const ContactRecord&, const ContactRecord&) = default;
};
// The first friend, in key order, whose pinned key signed the device
// certificate `device_cert` (its envelope text); none when no friend's does.
// Walking every friend, not looking the certificate's key up, finds a friend
// whose account key moved on since its id was made.
std::optional<ContactRecord> next_contact_record(const VersionedJsonFields& fields, std::string_view device_cert);

// Writes `c` under "contact.<account>" as the next version (rev 1 for a new
// key), stamped `ts` and `writer`, and adds the key to the changed-key set.
// Never fails: an existing key can always be rewritten.
void put_contact_field(ContactStore& store, std::string_view account, const SyncedContact& c, std::int64_t ts,
                       std::string_view writer);

// Pins `key` as the friend `account`'s key: ContactPinMismatch when a friend
// contact holds another key, ContactStoreFull (2048) for a new key in a full
// map; nothing is written then. Otherwise the contact becomes a friend with
// `key`, keeping its handle, auto_accept, access list, created_at and
// reset_at (a new one: created_at `ts`, the rest empty).
std::expected<void, ContactStoreError> pin_friend_contact(ContactStore& store, std::string_view account,
                                                          const crypto::Ed25519PublicKey& key, std::int64_t ts,
                                                          std::string_view writer);

// Ends the contact: a tombstone leaves it alone; no decodable field, or a
// block without a key, is deleted with its changed-key mark; a friend or a
// keyed block becomes a tombstone that keeps its key and created_at.
void mark_contact_removed(ContactStore& store, std::string_view account, std::int64_t ts, std::string_view writer);

// contacts.json: {"fields":{key:{"value","rev","ts","writer"},…},"owner_account":text}
// (empty text when no owner is recorded).
std::string encode_contact_store(const ContactStore& store);

struct ContactAdmission {
  bool changed = false;                 // a stored field differs from the one before
  std::vector<std::string> unfriended;  // friends before the pass that are none after it
};

// Merges the "contact." fields of `incoming` (other keys, and values that do
// not decode, are skipped) by the pin guard (a friend's differing key is
// dropped with the warning "dropping conflicting synced contact field"), the
// cap, the revision-jump guard and last-writer-wins; a winning friend value
// without a handle keeps the local one. Merged keys do not enter the
// changed-key set. The caller saves the store and tells the listener.
ContactAdmission admit_synced_contact_fields(ContactStore& store, const VersionedJsonFields& incoming);

}  // namespace qv::friends
