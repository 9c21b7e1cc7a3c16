// A synced contact: the value stored under "contact.<account id>" in the
// contact store's field map, its one codec (both directions, every member),
// and the two questions the BLE friend dial asks of it. Pure; thread-safe
// (the caller holds "contact store lock" or a copy).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/contact_level.h"
#include "core/domain/crypto/bytes.h"
#include "core/domain/versioned_json_fields.h"

namespace qv::friends {

struct SyncedContact {
  std::string account_id;               // from the field key, never from the value
  ContactLevel level = ContactLevel::Friend;
  crypto::Ed25519PublicKey pubkey{};    // the pinned account key; all zero when none is pinned
  std::string handle;                   // at most 128 bytes, cut at a character boundary
  std::int64_t created_at = 0;          // whole seconds since the epoch of the first write
  bool auto_accept = false;             // offers from this friend need no answer
  std::vector<std::string> device_acl;  // this account's devices the friend may reach
  std::optional<std::int64_t> reset_at;  // the last followed account reset of the friend
  friend bool operator==(const SyncedContact&, const SyncedContact&) = default;
};

inline constexpr std::string_view kContactKeyPrefix = "contact.";
inline constexpr std::size_t kDeviceAclCap = 256;

// "contact." + `account`.
std::string contact_key(std::string_view account);

// "friend", "blocked" or "removed".
std::string_view contact_level_name(ContactLevel level);

// At most the first 128 bytes of `text`, never splitting a character.
std::string clamp_handle_128(std::string_view text);

// One field value (compact JSON text): none when it is no object, has no
// "level" of "friend", "blocked" or "removed", or a "pubkey" that is not
// standard base64 of 32 bytes (absent or no string: all zero). "handle" is cut
// to 128 bytes at a character boundary; "device_acl" keeps strings of 1 to 128
// bytes, at most 256, skipping other elements; "created_at" is 0 and
// "reset_at" absent unless a signed 64-bit integer; "auto_accept" is false
// unless a boolean. Unknown members are ignored.
std::optional<SyncedContact> contact_from_sync_value(std::string_view account, std::string_view value_json);
// The same read by the general JSON reader alone, whatever the text's form
// (contact_from_sync_value reads the written form without it).
std::optional<SyncedContact> contact_from_json_value(std::string_view account, std::string_view value_json);

// The compact JSON value of `c`, members in byte order ("auto_accept",
// "created_at", "device_acl", "handle", "level", "pubkey" as 44 base64
// characters, "reset_at" only when present); `account_id` is not written.
// Decoding it gives `c` back. Cannot fail: ill-formed UTF-8 in a text becomes
// U+FFFD.
std::string contact_to_sync_value(const SyncedContact& c);

// `value_json` with its member "handle" set to `handle`, members kept in byte
// order; unchanged when it is no JSON object.
std::string value_with_handle(const std::string& value_json, std::string_view handle);

// The decoded field of `account` at any level, Removed included; none when
// absent or undecodable. The gates below read tombstones this way.
std::optional<SyncedContact> contact_field_of(const VersionedJsonFields& fields, std::string_view account);

// The contact of `account`; none when absent, undecodable or a tombstone
// (level Removed), which every lookup treats as no contact.
std::optional<SyncedContact> synced_contact_of(const VersionedJsonFields& fields, std::string_view account);

// Whether the friend `account` may reach this device (`own_device_id`): no
// contact admits; a contact that is not a friend refuses; a non-empty access
// list admits only the devices it names.
bool contact_gate(const VersionedJsonFields& fields, std::string_view account, std::string_view own_device_id);

// The friend's contact is a friend whose access list names `device_id`.
bool synced_acl_admits_device(const VersionedJsonFields& fields, std::string_view account, std::string_view device_id);

}  // namespace qv::friends
