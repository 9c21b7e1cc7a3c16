/*
 * Checks avatar requests before they become profile fields: one function queues a value under a
 * key, the other gives the key for a device. A caller setting a device's avatar gets the key
 * first, which is where the device id is checked, because the storing function looks only at the
 * account and the size.
 */
#include "core/session/avatar/session_avatar.h"

#include <fmt/format.h>

#include "core/identity/avatar/avatar_limits.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_store.h"
#include "core/services/accounts/profile_fields.h"
#include "core/session/core_session.h"
#include "core/session/profile_gossip/profile_gossip.h"

namespace qv::session {
namespace session_avatar_detail {

bool listed_in_account(CoreSession& core, std::string_view device_id) {
  auto roster = core.roster();
  if (!roster) return false;
  // Revocation is tested first, so a device still in the roster is refused once it is listed as
  // revoked.
  if (core.revoked_devices().with([&](const auto& s) { return s.contains(std::string(device_id)); })) return false;
  for (const auto& cert : identity::roster_device_list(*roster)) {
    auto body = identity::decode_cert_body(cert.body);
    // A certificate that cannot be decoded is skipped, and the search goes on with the next.
    if (body && identity::key_id_hex(body->did) == device_id) return true;
  }
  return false;
}

}  // namespace session_avatar_detail

Status session_set_avatar_value(CoreSession& core, std::string_view key, std::string_view value) {
  if (!identity::keystore_has_account(core.keystore())) return fail(ErrorKind::NoAccount);
  // The limit counts bytes and is inclusive: a value of exactly the maximum is accepted.
  if (value.size() > identity::kAvatarValueMaxBytes) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("avatar value is {} bytes; max {}", value.size(), identity::kAvatarValueMaxBytes));
  }
  // A refused or unstored field was logged where it failed; the call itself stands.
  (void)queue_profile_gossip(core, key, value);
  return {};
}

Result<std::string> session_set_device_avatar(CoreSession& core, std::string_view device_id) {
  auto own = core.identity().current_device_id();
  // This device passes without a roster lookup, so its key can be had even when there is no
  // roster.
  const bool is_own = own && own->text() == device_id;
  if (!is_own && !session_avatar_detail::listed_in_account(core, device_id))
    return fail(ErrorKind::UnknownDevice, std::string(device_id));
  return fmt::format("{}{}.avatar", accounts::kProfileDevicePrefix, device_id);
}

}  // namespace qv::session
