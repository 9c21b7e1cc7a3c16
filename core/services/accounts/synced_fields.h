// The synced account fields: the small key-value map the account's devices
// share on the account server, each value stamped so that every device
// converges on the same map (last writer wins), and the network part of a
// sync pass over it: push what changed here within the server's field cap,
// then pull the server's map and merge it.
//
// Key families: "profile.username", "profile.emails" and "profile.avatar";
// "device.<id>.{os,avatar,device_type,display_name}"; "x25519.<device id>"
// (the signed key each device publishes); "contact.<account>" and
// "group.<id>". Avatar values travel sealed under the account secret.
//
// The store belongs to one pass and to its caller's thread; the pure
// functions are thread-safe. sync_account_fields blocks on the server: call
// it from a plain thread or the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/identity/roster/versioned_field.h"
#include "core/ports/server_api.h"

namespace qv::accounts {

// The most fields the server keeps for one account; a push past it is refused whole.
inline constexpr std::size_t kSyncFieldCap = 256;
// The longest profile text a pass takes from the server, in bytes.
inline constexpr std::size_t kProfileTextMaxBytes = 4096;
// The server's refusal of a push that would pass the cap.
inline constexpr std::string_view kSyncFieldLimitCode = "sync_field_limit";

// One version of one field; `ts` in whole seconds since the Unix epoch.
using SyncedField = identity::VersionedField<nlohmann::json>;

struct AccountFieldStore {
  std::map<std::string, SyncedField> fields;
  std::set<std::string> dirty;         // changed here since last pushed; each has a field
  std::set<std::string> server_known;  // the keys the server held at the last pull
};

// A local write: revision one above the held one (1 for a new key), marked dirty.
void put_synced_field(AccountFieldStore& store, std::string_view key, nlohmann::json value, std::int64_t ts,
                      std::string writer);

// What a push sends and what it holds back for a later one.
struct SyncPushPlan {
  std::vector<std::string> batch;  // ascending key order
  std::vector<std::string> held;   // in the order they were passed over
  std::size_t essential = 0;       // new keys that are never held back
  std::size_t discretionary = 0;   // other new keys
  // Even with every discretionary key held back the push passes the cap.
  bool over_cap = false;
};

// Keys the server already holds take no room and always go; of the new keys
// the x25519 and the two essential profile keys always go; the others fill
// the room left, device avatars last, then smallest first (key bytes plus
// the compact JSON of the value), then by key. Pure.
SyncPushPlan plan_sync_push(const AccountFieldStore& store);

// The GET of the server's map, signed over the request contract with `ts` =
// now; a clock-skew refusal is signed once more with the server's time.
ServerApi::Result<std::vector<wires::SyncGetField>> pull_account_fields(const ServerApi& api,
                                                                         std::string_view account_id,
                                                                         std::string_view device_id,
                                                                         crypto::KeyView signing_key,
                                                                         std::int64_t now_secs);

// The server-known set becomes the pulled keys; each pulled version is taken
// where the store holds none of its key or it wins over the held one (a
// negative revision counts as 0). A local change that loses stops being
// dirty; nothing is marked dirty here.
void merge_pulled_fields(AccountFieldStore& store, std::span<const wires::SyncGetField> pulled);

// One pass: the push (skipped when nothing is dirty; pushed keys become
// clean, held ones stay dirty), then the pull and merge. Returns the keys
// pushed. A push refused with "sync_field_limit" still pulls, so that the
// next pass plans against the server's map, and then returns the refusal;
// any other push error returns at once and leaves the store as it was.
// `signing_key` signs both the push and the pull.
ServerApi::Result<std::set<std::string>> sync_account_fields(const ServerApi& api, std::string_view account_id,
                                                             std::string_view device_id,
                                                             crypto::KeyView signing_key, AccountFieldStore& store,
                                                             std::int64_t now_secs);

// "profile.avatar" and the device avatar keys.
bool is_profile_avatar_key(std::string_view key);
// A well-formed "device.<id>.avatar".
bool is_avatar_field_key(std::string_view key);

struct ProfileSyncValue {
  std::string key;
  std::string text;
  std::uint64_t ts = 0;
  friend bool operator==(const ProfileSyncValue&, const ProfileSyncValue&) = default;
};

// The text of one "profile." or "device." field: avatars are opened under
// the account secret (one that does not open is logged and skipped), every
// value must be a JSON string of at most 4096 bytes. None otherwise.
std::optional<ProfileSyncValue> open_profile_sync(std::string_view key, const SyncedField& field,
                                                  crypto::KeyView account_secret);

// The next field at or after `at` whose key begins with `prefix` (copied),
// leaving `at` just past it; none at the end.
std::optional<std::pair<std::string, SyncedField>> match_sealed_field_entries(
    std::map<std::string, SyncedField>::const_iterator& at, std::map<std::string, SyncedField>::const_iterator end,
    std::string_view prefix);

// The X25519 keys the devices of `accepted` (id to device key) published:
// a field "x25519.<id>" written by that id whose value is the signed form
// that verifies under its device key. Anything else is skipped.
std::map<std::string, crypto::X25519PublicKey> x25519_fields_from_sync(
    const std::map<std::string, SyncedField>& fields, const std::map<std::string, crypto::Ed25519PublicKey>& accepted);

}  // namespace qv::accounts
