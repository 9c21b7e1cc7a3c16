// A friend's synced contact as the gates read it: the value stored under
// "contact.<account id>" in the contact store's field map, and the two
// questions the BLE friend dial asks of it. Only the members the gates use
// are kept; the value stays in the map as it came. Pure; thread-safe (the
// caller holds "contact store lock" or a copy).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/contact_level.h"
#include "core/domain/crypto/bytes.h"
#include "core/domain/versioned_json_fields.h"

namespace qv::friends {

struct SyncedContact {
  std::string account;
  ContactLevel level = ContactLevel::Friend;
  crypto::Ed25519PublicKey pubkey{};   // the friend's account key; all zero when absent
  std::string handle;                  // at most 128 bytes, cut at a character boundary
  std::vector<std::string> device_acl;  // this account's devices the friend may reach
};

// At most the first 128 bytes of `text`, never splitting a character.
std::string clamp_handle_128(std::string_view text);

// One field value (compact JSON text): none when it is no object, has no
// "level" of "friend", "blocked" or "removed", or a "pubkey" that is not
// standard base64 of 32 bytes. "handle" is cut to 128 bytes at a character
// boundary; "device_acl" keeps strings of 1 to 128 bytes, at most 256; other
// elements are skipped.
std::optional<SyncedContact> contact_from_sync_value(std::string_view account, std::string_view value_json);

// The contact of `account` in the field map; none when absent or undecodable.
std::optional<SyncedContact> synced_contact_of(const VersionedJsonFields& fields, std::string_view account);

// Whether the friend `account` may reach this device (`own_device_id`): no
// contact admits; a contact that is not a friend refuses; a non-empty access
// list admits only the devices it names.
bool contact_gate(const VersionedJsonFields& fields, std::string_view account, std::string_view own_device_id);

// The friend's contact is a friend whose access list names `device_id`.
bool synced_acl_admits_device(const VersionedJsonFields& fields, std::string_view account, std::string_view device_id);

}  // namespace qv::friends
