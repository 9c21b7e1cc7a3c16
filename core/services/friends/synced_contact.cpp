#include "core/services/friends/synced_contact.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/utf8.h"

namespace qv::friends {

std::string clamp_handle_128(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t n = std::max<std::size_t>(1, utf8_sequence_length(text, end));
    if (end + n > 128) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

std::optional<SyncedContact> contact_from_sync_value(std::string_view account, std::string_view value_json) {
  const auto v = nlohmann::json::parse(value_json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  SyncedContact out;
  out.account = std::string(account);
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
    if (!bytes || bytes->size() != out.pubkey.size()) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), out.pubkey.begin());
  }
  if (const auto handle = v.find("handle"); handle != v.end() && handle->is_string())
    out.handle = clamp_handle_128(handle->get_ref<const std::string&>());
  if (const auto acl = v.find("device_acl"); acl != v.end() && acl->is_array()) {
    for (const auto& e : *acl) {
      if (out.device_acl.size() == 256) break;
      if (!e.is_string()) continue;
      const auto& id = e.get_ref<const std::string&>();
      if (!id.empty() && id.size() <= 128) out.device_acl.push_back(id);
    }
  }
  return out;
}

std::optional<SyncedContact> synced_contact_of(const VersionedJsonFields& fields, std::string_view account) {
  const auto it = fields.find("contact." + std::string(account));
  if (it == fields.end()) return std::nullopt;
  return contact_from_sync_value(account, it->second.value_json);
}

bool contact_gate(const VersionedJsonFields& fields, std::string_view account, std::string_view own_device_id) {
  const auto contact = synced_contact_of(fields, account);
  if (!contact) return true;
  if (contact->level != ContactLevel::Friend) return false;
  if (contact->device_acl.empty()) return true;
  return std::ranges::find(contact->device_acl, own_device_id) != contact->device_acl.end();
}

bool synced_acl_admits_device(const VersionedJsonFields& fields, std::string_view account, std::string_view device_id) {
  const auto contact = synced_contact_of(fields, account);
  return contact && contact->level == ContactLevel::Friend &&
         std::ranges::find(contact->device_acl, device_id) != contact->device_acl.end();
}

}  // namespace qv::friends
