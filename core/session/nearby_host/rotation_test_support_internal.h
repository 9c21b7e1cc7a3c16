// Tests of the rotation heal: one device of a test account rotates the
// account key while its siblings are out of sight, against the project's
// test account server, so it alone holds the new key.
#pragma once

#include "core/wires/server_api/http_server_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/domain/crypto/base64.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_shared.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/identity/state/session_roster_identity.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/removal_server_steps.h"
#include "core/session/device_removal/remove_device_body.h"
#include "testing/account_server.h"

namespace qv::session::rotation_test {

inline crypto::Ed25519PublicKey account_key(CoreSession& core) {
  return identity::keystore_identity_material(core.keystore()).value().account_public;
}

inline identity::RosterVersion epoch(CoreSession& core) {
  auto store = identity::load_rotation_store(core.identity(), core.data_dir()).value();
  return identity::rotation_store_current(*store);
}

// Registers the account and every one of `devices` (`remover` among them)
// with `server`, publishes their rotation keys, then removes each of
// `removed` in turn on `remover`, one rotation each. Nobody is handed the
// records.
inline void rotate_on_one(qv::testing::TestAccountServer& server, CoreSession& remover,
                          const std::vector<CoreSession*>& devices, const std::vector<std::string>& removed) {
  auto built = wires::build_http_server_api(server.base_url());
  ASSERT_TRUE(built) << debug_qv_error(built.error());
  auto api = *built;
  const std::string account = remover.identity().current_account_id()->text();
  auto material = identity::keystore_identity_material(remover.keystore()).value();
  ASSERT_TRUE(api->api_create_account(crypto::base64_encode(material.account_public)));
  const std::int64_t now = static_cast<std::int64_t>(unix_now_secs());
  for (CoreSession* core : devices) {
    const auto body = identity::decode_cert_body(core->identity().current_self_cert()->body).value();
    auto registered = api->api_register_device(account, served_device_cert(account, body, material.account_secret.key()));
    ASSERT_TRUE(registered) << wires::server_api_error_text(registered.error());
    auto published = publish_rotation_key(*api, core->keystore(), account, now);
    ASSERT_TRUE(published) << debug_qv_error(published.error());
  }
  for (const std::string& device : removed) {
    // The server checks its requests' time stamps against the real clock,
    // whatever clock the cores' own waits run on.
    identity::RosterSlot slot;
    RemovalContext ctx{identity::IdentityContext{remover.keystore(), remover.identity(), system_clock()}, &slot,
                       remover.runtime(), server.base_url(), {}};
    auto rotated = remove_device_body(ctx, device);
    ASSERT_TRUE(rotated) << debug_qv_error(rotated.error());
    identity::SessionRosterIdentity who(remover.identity_context());
    auto fresh = identity::roster_shared(slot, remover.data_dir(), who, remover.clock());
    ASSERT_TRUE(fresh) << debug_qv_error(fresh.error());
    remover.set_roster(*fresh);
  }
  ASSERT_NE(account_key(remover), material.account_public);
}

}  // namespace qv::session::rotation_test
