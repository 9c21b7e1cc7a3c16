/*
 * Turns contact values into SyncedContact and back, and answers access questions from the decoded
 * result. The lookups and gates go through contact_field_of, which builds the field key and
 * decodes the value anew on each call; nothing is cached. contact_from_sync_value tries the reader
 * of the written form first and falls back to the general JSON reader. The two lookups differ in
 * one point: contact_field_of returns tombstones and synced_contact_of hides them.
 */
#include "core/services/friends/synced_contact.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/utf8.h"
#include "core/services/friends/canonical_contact_value.h"

namespace qv::friends {

std::string clamp_handle_128(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    // At least one byte is taken per step, since a length of 0 would leave `end` in place and the
    // loop would never finish.
    const std::size_t n = std::max<std::size_t>(1, utf8_sequence_length(text, end));
    // The check comes before the step, so a character is kept whole or not at all: after 126 ASCII
    // bytes a three-byte character would reach 129, and the cut stays at 126.
    if (end + n > 128) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

namespace {

// A signed 64-bit integer member; none for a fraction, another type, or an
// unsigned value past the signed range.
std::optional<std::int64_t> signed_member(const nlohmann::json& v, const char* name) {
  const auto it = v.find(name);
  if (it == v.end() || !it->is_number_integer()) return std::nullopt;
  // The parser holds non-negative integers as unsigned, so the range is checked before the cast:
  // 9223372036854775808 would otherwise turn into a negative time.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

}  // namespace

std::string contact_key(std::string_view account) { return std::string(kContactKeyPrefix) + std::string(account); }

std::string_view contact_level_name(ContactLevel level) {
  switch (level) {
    case ContactLevel::Friend:
      return "friend";
    case ContactLevel::Blocked:
      return "blocked";
    case ContactLevel::Removed:
      return "removed";
  }
  // Reached only by a value outside the enumerators; it is then named as a tombstone, which grants
  // nothing.
  return "removed";
}

std::optional<SyncedContact> contact_from_sync_value(std::string_view account, std::string_view value_json) {
  // A refusal here is not final: the general reader decides for any text that the first one does
  // not take. Where both accept a text they must agree, or a contact would depend on its
  // formatting.
  if (auto written = read_canonical_contact_value(account, value_json)) return written;
  return contact_from_json_value(account, value_json);
}

std::optional<SyncedContact> contact_from_json_value(std::string_view account, std::string_view value_json) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value,
  // which the next line rejects.
  const auto v = nlohmann::json::parse(value_json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  SyncedContact out;
  out.account_id = std::string(account);
  const auto level = v.find("level");
  if (level == v.end() || !level->is_string()) return std::nullopt;
  const auto& name = level->get_ref<const std::string&>();
  if (name == "friend") {
    out.level = ContactLevel::Friend;
  } else if (name == "blocked") {
    out.level = ContactLevel::Blocked;
  } else if (name == "removed") {
    out.level = ContactLevel::Removed;
  } else {
    return std::nullopt;
  }
  if (const auto key = v.find("pubkey"); key != v.end() && key->is_string()) {
    auto bytes = crypto::base64_decode(key->get_ref<const std::string&>());
    // The size must be checked before the copy, which writes as many bytes as were decoded into a
    // fixed 32-byte array.
    if (!bytes || bytes->size() != out.pubkey.size()) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), out.pubkey.begin());
  }
  if (const auto handle = v.find("handle"); handle != v.end() && handle->is_string())
    out.handle = clamp_handle_128(handle->get_ref<const std::string&>());
  out.created_at = signed_member(v, "created_at").value_or(0);
  if (const auto aa = v.find("auto_accept"); aa != v.end() && aa->is_boolean()) out.auto_accept = aa->get<bool>();
  if (const auto acl = v.find("device_acl"); acl != v.end() && acl->is_array()) {
    for (const auto& e : *acl) {
      // The cap counts kept entries, so skipped elements before it use up no room.
      if (out.device_acl.size() == kDeviceAclCap) break;
      if (!e.is_string()) continue;
      const auto& id = e.get_ref<const std::string&>();
      if (!id.empty() && id.size() <= 128) out.device_acl.push_back(id);
    }
  }
  out.reset_at = signed_member(v, "reset_at");
  return out;
}

std::string contact_to_sync_value(const SyncedContact& c) {
  std::string out;
  out.reserve(128 + c.handle.size());
  // Every member is written in an open object, so the writer cannot fail.
  JsonObjectWriter w(out);
  (void)w.bool_member("auto_accept", c.auto_accept);
  (void)w.i64_member("created_at", c.created_at);
  (void)w.open_array_member("device_acl");
  for (const auto& id : c.device_acl) (void)w.string_element(id);
  (void)w.close_array();
  (void)w.string_member("handle", c.handle);
  (void)w.string_member("level", contact_level_name(c.level));
  (void)w.string_member("pubkey", crypto::base64_encode(crypto::ByteView(c.pubkey.data(), c.pubkey.size())));
  // An absent time is left out, not written as 0, because the reader would take 0 as a real reset
  // time.
  if (c.reset_at) (void)w.i64_member("reset_at", *c.reset_at);
  (void)w.close_object();
  return out;
}

// Edits the parsed object instead of decoding and encoding a SyncedContact, so members this code
// does not know survive. A missing "handle" is added. The text is stored uncut; the 128-byte limit
// applies when the value is read.
std::string value_with_handle(const std::string& value_json, std::string_view handle) {
  auto v = nlohmann::json::parse(value_json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return value_json;
  v["handle"] = std::string(handle);
  // With the replace handler ill-formed UTF-8 becomes U+FFFD; the default handler would throw from
  // dump.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SyncedContact> contact_field_of(const VersionedJsonFields& fields, std::string_view account) {
  const auto it = fields.find(contact_key(account));
  if (it == fields.end()) return std::nullopt;
  return contact_from_sync_value(account, it->second.value_json);
}

std::optional<SyncedContact> synced_contact_of(const VersionedJsonFields& fields, std::string_view account) {
  auto c = contact_field_of(fields, account);
  if (c && c->level == ContactLevel::Removed) return std::nullopt;
  return c;
}

// Uses contact_field_of and not synced_contact_of, which would turn a tombstone into no contact
// and so admit it.
bool contact_gate(const VersionedJsonFields& fields, std::string_view account, std::string_view own_device_id) {
  // A tombstone refuses: the friendship was ended, not never made.
  const auto contact = contact_field_of(fields, account);
  if (!contact) return true;
  if (contact->level != ContactLevel::Friend) return false;
  // An empty list means no restriction here, while synced_acl_admits_device answers false for it.
  if (contact->device_acl.empty()) return true;
  return std::ranges::find(contact->device_acl, own_device_id) != contact->device_acl.end();
}

// Asks for an explicit entry: a friend with an empty list passes contact_gate but names no device
// here.
bool synced_acl_admits_device(const VersionedJsonFields& fields, std::string_view account, std::string_view device_id) {
  const auto contact = synced_contact_of(fields, account);
  return contact && contact->level == ContactLevel::Friend &&
         std::ranges::find(contact->device_acl, device_id) != contact->device_acl.end();
}

}  // namespace qv::friends
