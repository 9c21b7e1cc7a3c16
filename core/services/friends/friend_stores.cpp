/*
 * Turns the friends' stores into JSON text and back. Each decoder parses strictly, checks the
 * outer shape, then reads the members in turn; the first error ends it, so a caller gets a whole
 * store or a message and no partial result. The two device files share one pair form, written by
 * append_id_key_pair and read by read_id_key_pair, which must change together.
 * ProvenDevices::insert keeps the bounded, ordered list that encode_proven_devices later writes
 * out. No locks are taken and no files are touched here.
 */
#include "core/services/friends/friend_stores.h"

#include <arpa/inet.h>

#include <array>

#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"

namespace qv::friends {
namespace {

using nlohmann::json;

// Demands exactly 32 entries before the loop, so the fixed indexing below stays inside the list;
// one bad entry fails the whole key.
JsonRead<crypto::ByteArray<32>> read_key_bytes(const json& v) {
  auto list = json_array(v, "device key");
  if (!list) return std::unexpected(std::move(list.error()));
  if ((*list)->size() != 32) return std::unexpected(std::string("device key must hold 32 numbers"));
  crypto::ByteArray<32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto b = json_u8((**list)[i], "device key byte");
    if (!b) return std::unexpected(std::move(b.error()));
    out[i] = *b;
  }
  return out;
}

// [text, [32 numbers]]
JsonRead<std::pair<std::string, crypto::ByteArray<32>>> read_id_key_pair(const json& v, std::string_view what) {
  // v[0] and v[1] are read without further tests, so both the array type and the length of 2 have
  // to hold first.
  if (!v.is_array() || v.size() != 2) return std::unexpected(std::string(what) + " must be a pair");
  auto id = json_string(v[0], what);
  if (!id) return std::unexpected(std::move(id.error()));
  auto key = read_key_bytes(v[1]);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::pair{std::move(*id), *key};
}

// A missing member (null pointer) and a JSON null both give an empty optional; a value that is
// present must pass json_string.
JsonRead<std::optional<std::string>> read_opt_text(const json* v, std::string_view what) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = json_string(*v, what);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

bool is_ip_address(const std::string& text) {
  // An in6_addr holds 16 bytes and an IPv4 result needs 4, so one buffer serves both calls. The
  // address itself is thrown away; just the return value of 1 counts.
  in6_addr buf{};
  return ::inet_pton(AF_INET, text.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

// [text,[32 numbers]], the form read_id_key_pair reads.
void append_id_key_pair(std::string& out, std::string_view id, const crypto::ByteArray<32>& key) {
  out += '[';
  append_json_string(out, id);
  out += ",[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(key[i]);
  }
  out += "]]";
}

}  // namespace

std::string friend_devices_file_name(std::string_view account_id) {
  return "friend_devices." + std::string(account_id) + ".json";
}

// The search for the id comes before the eviction, so replacing a device in a full list drops
// nothing.
void ProvenDevices::insert(std::string device_id, ProvenDevice device) {
  for (auto& e : entries) {
    if (e.first == device_id) {
      e.second = std::move(device);
      return;
    }
  }
  // With 512 entries the front one, the oldest, goes, and the append brings the count back to 512.
  if (entries.size() >= kProvenDevicesCap) entries.erase(entries.begin());
  entries.emplace_back(std::move(device_id), std::move(device));
}

std::string encode_proven_devices(const ProvenDevices& proven, std::string_view owner) {
  std::string out = "{\"owner\":";
  append_json_string(out, owner);
  out += ",\"devices\":[";
  // Entries can be skipped, so the comma depends on what has been written and not on the index.
  bool first = true;
  for (const auto& [id, d] : proven.entries) {
    if (!d.key || d.account_id == owner) continue;
    if (!first) out += ',';
    first = false;
    // The account id is written and the device id is left out, so two devices of one account give
    // two pairs with the same first member.
    append_id_key_pair(out, d.account_id, *d.key);
  }
  out += "]}";
  return out;
}

// Walks a sorted map, so equal contents give equal bytes. An account without devices is kept as an
// empty list, for example {"acct-b":[]}.
std::string encode_friend_device_ids(const FriendDeviceIds& ids) {
  std::string out = "{";
  bool first_account = true;
  for (const auto& [account, devices] : ids) {
    if (!first_account) out += ',';
    first_account = false;
    append_json_string(out, account);
    out += ":[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (i != 0) out += ',';
      append_id_key_pair(out, devices[i].device_id, devices[i].device_key);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::expected<ContactStore, std::string> decode_contact_store(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 2> kNames = {"fields", "owner_account"};
  auto m = json_record(*doc, kNames, "contact store", 1);
  if (!m) return std::unexpected(std::move(m.error()));
  ContactStore out;
  // Dereferenced directly, so this relies on json_record refusing a record without fields;
  // owner_account goes through read_opt_text and may be absent. changed_keys stays empty after a
  // load.
  auto fields = read_versioned_json_fields(*(*m)[0], "fields");
  if (!fields) return std::unexpected(std::move(fields.error()));
  out.fields = std::move(*fields);
  auto owner = read_opt_text((*m)[1], "owner_account");
  if (!owner) return std::unexpected(std::move(owner.error()));
  out.owner_account = std::move(*owner);
  return out;
}

std::expected<FriendDeviceIds, std::string> decode_friend_device_ids(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) return std::unexpected(std::string("friend device ids must be an object"));
  FriendDeviceIds out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto list = json_array(it.value(), "friend devices");
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<FriendDevice> devices;
    for (const auto& d : **list) {
      auto pair = read_id_key_pair(d, "friend device");
      if (!pair) return std::unexpected(std::move(pair.error()));
      devices.push_back(FriendDevice{std::move(pair->first), pair->second});
    }
    out[it.key()] = std::move(devices);
  }
  return out;
}

std::expected<LabelStore, std::string> decode_label_store(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 2> kNames = {"owner", "labels"};
  auto m = json_record(*doc, kNames, "label store", 0);
  if (!m) return std::unexpected(std::move(m.error()));
  LabelStore out;
  auto owner = read_opt_text((*m)[0], "owner");
  if (!owner) return std::unexpected(std::move(owner.error()));
  // A missing or null owner becomes empty text and can no longer be told apart from an owner
  // stored as "".
  out.owner = owner->value_or("");
  // A missing or null labels member leaves the map empty. Within a label both members are optional
  // too, so {"bob":{}} gives bob a label with neither set.
  if (const json* labels = (*m)[1]; labels != nullptr && !labels->is_null()) {
    if (!labels->is_object()) return std::unexpected(std::string("labels must be an object"));
    for (auto it = labels->begin(); it != labels->end(); ++it) {
      static constexpr std::array<std::string_view, 2> kLabel = {"nickname", "avatar_preset"};
      auto l = json_record(it.value(), kLabel, "friend label", 0);
      if (!l) return std::unexpected(std::move(l.error()));
      FriendLabel label;
      auto nick = read_opt_text((*l)[0], "nickname");
      if (!nick) return std::unexpected(std::move(nick.error()));
      auto preset = read_opt_text((*l)[1], "avatar_preset");
      if (!preset) return std::unexpected(std::move(preset.error()));
      label.nickname = std::move(*nick);
      label.avatar_preset = std::move(*preset);
      out.labels[it.key()] = std::move(label);
    }
  }
  return out;
}

std::expected<ProvenDevicesFile, std::string> decode_proven_devices(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 2> kNames = {"owner", "devices"};
  auto m = json_record(*doc, kNames, "proven devices");
  if (!m) return std::unexpected(std::move(m.error()));
  ProvenDevicesFile out;
  auto owner = json_string(*(*m)[0], "owner");
  if (!owner) return std::unexpected(std::move(owner.error()));
  out.owner = std::move(*owner);
  auto list = json_array(*(*m)[1], "devices");
  if (!list) return std::unexpected(std::move(list.error()));
  for (const auto& d : **list) {
    auto pair = read_id_key_pair(d, "proven device");
    if (!pair) return std::unexpected(std::move(pair.error()));
    out.devices.push_back(std::move(*pair));
  }
  return out;
}

std::expected<LanAddressBook, std::string> decode_lan_address_book(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 1> kNames = {"entries"};
  auto m = json_record(*doc, kNames, "lan address book");
  if (!m) return std::unexpected(std::move(m.error()));
  const json& entries = *(*m)[0];
  if (!entries.is_object()) return std::unexpected(std::string("entries must be an object"));
  LanAddressBook out;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    static constexpr std::array<std::string_view, 2> kTarget = {"ip", "ts"};
    auto t = json_record(it.value(), kTarget, "cold target");
    if (!t) return std::unexpected(std::move(t.error()));
    auto ip = json_string(*(*t)[0], "ip");
    if (!ip) return std::unexpected(std::move(ip.error()));
    // Checked at load, so an address in a decoded book is known to parse; a host name such as
    // "localhost" fails the book.
    if (!is_ip_address(*ip)) return std::unexpected("address does not parse: " + *ip);
    auto ts = json_i64(*(*t)[1], "ts");
    if (!ts) return std::unexpected(std::move(ts.error()));
    // The decoder reads no clock, so restored_ms stays 0 until a caller stamps the entry.
    out[it.key()] = ColdTarget{std::move(*ip), *ts, 0};
  }
  return out;
}

}  // namespace qv::friends
