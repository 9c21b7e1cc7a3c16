/*
 * Picks the key to seal to by narrowing untrusted fields against the roster: the target must be
 * listed there, then a field must match by name, writer and string type, and finally its signature
 * must verify under the roster key. Each failure ends in the same NoRecipientKey error.
 */
#include "core/services/mailbox/mailbox_recipient.h"

#include <nlohmann/json.hpp>

#include "core/identity/account_rotation/published_rotation_key.h"

namespace qv::mailbox {

MailboxResult<crypto::X25519PublicKey> own_device_recipient_key(
    std::span<const wires::SyncField> fields, const std::map<std::string, crypto::Ed25519PublicKey>& roster_keys,
    std::string_view target_device) {
  const auto none = [&] {
    return std::unexpected(MailboxError{MailboxError::NoRecipientKey{std::string(target_device)}});
  };
  const auto device_key = roster_keys.find(std::string(target_device));
  if (device_key == roster_keys.end()) return none();
  const std::string name = identity::rotation_key_field_name(target_device);
  for (const auto& f : fields) {
    // The type test must precede get<std::string>(), which throws on a JSON value that is not a
    // string. A rejected field does not end the search, so a later valid one still counts.
    if (f.field != name || f.writer != target_device || !f.value.is_string()) continue;
    auto published = identity::parse_published_rotation_key(f.value.get<std::string>());
    if (published && identity::rotation_key_verifies(*published, device_key->second)) return published->key;
  }
  return none();
}

}  // namespace qv::mailbox
