// The friends' stores as the core open reads them: contacts.json, the friend
// device ids ("friend_devices.<account id>.json"), friend_labels.json,
// proven_devices.json and lan_addr_book.json, and the locks they live behind
// in the session. Decoders are pure; the locks are held only to copy or
// replace. Their writers come with the friends service.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <variant>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/named_mutex.h"
#include "core/domain/versioned_json_fields.h"
#include "core/ports/friend_event_listener.h"
#include "core/services/friends/friend_lan_sightings.h"
#include "core/services/friends/friend_tag_cache.h"

namespace qv::friends {

inline constexpr std::string_view kFriendsLogTarget = "qv::svc::friends";
inline constexpr std::string_view kContactsFile = "contacts.json";
inline constexpr std::string_view kFriendLabelsFile = "friend_labels.json";
inline constexpr std::string_view kProvenDevicesFile = "proven_devices.json";
inline constexpr std::string_view kLanAddressBookFile = "lan_addr_book.json";
inline constexpr std::size_t kProvenDevicesCap = 512;

// "friend_devices." + account id + ".json".
std::string friend_devices_file_name(std::string_view account_id);

inline constexpr std::size_t kContactFieldsCap = 2048;

struct ContactStore {
  VersionedJsonFields fields;
  std::optional<std::string> owner_account;
  // The keys of local writes, for the account sync to push; never stored.
  std::set<std::string> changed_keys;
  friend bool operator==(const ContactStore&, const ContactStore&) = default;
};

struct FriendDevice {
  std::string device_id;
  crypto::ByteArray<32> device_key{};
  friend bool operator==(const FriendDevice&, const FriendDevice&) = default;
};
using FriendDeviceIds = std::map<std::string, std::vector<FriendDevice>>;

struct FriendLabel {
  std::optional<std::string> nickname;
  std::optional<std::string> avatar_preset;
  friend bool operator==(const FriendLabel&, const FriendLabel&) = default;
};
struct LabelStore {
  std::string owner;
  std::map<std::string, FriendLabel> labels;
  friend bool operator==(const LabelStore&, const LabelStore&) = default;
};

struct ProvenDevicesFile {
  std::string owner;
  std::vector<std::pair<std::string, crypto::ByteArray<32>>> devices;  // account id, device key
};
struct ProvenDevice {
  std::string account_id;
  std::optional<crypto::ByteArray<32>> key;  // only a key that hashes to the device id
  friend bool operator==(const ProvenDevice&, const ProvenDevice&) = default;
};
// Device id (hex SHA-256 of the key) -> proven device, in insertion order, at
// most 512: a new device past that evicts the oldest; a replaced one keeps its place.
struct ProvenDevices {
  std::vector<std::pair<std::string, ProvenDevice>> entries;
  void insert(std::string device_id, ProvenDevice device);
};

// proven_devices.json: {"owner":owner,"devices":[[account,[32 numbers]],…]} in
// the map's order, only entries that hold a key and whose account is not `owner`.
std::string encode_proven_devices(const ProvenDevices& proven, std::string_view owner);

// The friend devices file: {account:[[device id,[32 numbers]],…],…}.
std::string encode_friend_device_ids(const FriendDeviceIds& ids);

struct ColdTarget {
  std::string ip;
  std::int64_t ts = 0;  // ms since the epoch
  // When the core open restored the entry (0: first recorded in this run);
  // never stored, kept by later updates.
  std::int64_t restored_ms = 0;
  friend bool operator==(const ColdTarget&, const ColdTarget&) = default;
};
using LanAddressBook = std::map<std::string, ColdTarget>;

std::expected<ContactStore, std::string> decode_contact_store(std::string_view text);
std::expected<FriendDeviceIds, std::string> decode_friend_device_ids(std::string_view text);
std::expected<LabelStore, std::string> decode_label_store(std::string_view text);
std::expected<ProvenDevicesFile, std::string> decode_proven_devices(std::string_view text);
// Addresses that do not parse as IPv4 or IPv6 make the book malformed.
std::expected<LanAddressBook, std::string> decode_lan_address_book(std::string_view text);

struct FriendStores {
  NamedMutex<ContactStore> contacts{"contact store lock"};
  // Orders the writers of contacts.json across encode and write, so the file
  // always holds the latest change; taken before "contact store lock".
  NamedMutex<std::monostate> contacts_write{"contact store write lock"};
  NamedMutex<FriendDeviceIds> device_ids{"friend device ids lock"};
  // Orders the writers of the friend devices file across change, encode and
  // write; taken before "friend device ids lock".
  NamedMutex<std::monostate> device_ids_write{"friend device ids write lock"};
  NamedMutex<LabelStore> labels{"friend labels lock"};
  // Orders the writers of friend_labels.json across encode and write; taken
  // before "friend labels lock".
  NamedMutex<std::monostate> labels_write{"friend labels write lock"};
  NamedMutex<ProvenDevices> proven{"proven device accounts lock"};
  // Orders the writers of proven_devices.json across change, encode and
  // write; taken before "proven device accounts lock".
  NamedMutex<std::monostate> proven_write{"proven devices write lock"};
  NamedMutex<LanAddressBook> lan_book{"lan address book lock"};
  // Orders the writers of lan_addr_book.json across change, encode and
  // write; taken before "lan address book lock".
  NamedMutex<std::monostate> lan_book_write{"lan address book write lock"};
  // The key agreements and epoch tags advert resolution reuses; taken before
  // "friend device ids lock" and "proven device accounts lock".
  NamedMutex<FriendTagCache> tag_cache{"friend tag cache lock"};
  // Friends' devices seen on the LAN this run; never stored.
  NamedMutex<FriendLanSightings> lan_sightings{"friend lan sightings lock"};
  // The shell's listener; copied out under the lock and called without it.
  NamedMutex<std::shared_ptr<FriendEventListener>> listener{"friend event listener lock"};
};

}  // namespace qv::friends
