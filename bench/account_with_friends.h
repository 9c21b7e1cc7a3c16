// What the friend benches start from: a core session with an account
// registered on a loopback test account server (plain HTTP), and a number of
// other accounts of that server made its friends there (not yet pinned by the
// session: the bench's own first refresh does that). With `device_keys`, each
// friend's device also publishes a signed X25519 key, so a follow of its keys
// finds one device, as a friend in use has. Built in place; when a step
// fails, `error` names it and the bench skips with it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/crypto/x25519.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/platform/clocks.h"
#include "core/platform/http/http_client_pool.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/wires/server_api/server_test_account_internal.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::bench {

struct AccountWithFriends {
  explicit AccountWithFriends(int friend_count, bool device_keys = false) {
    qv::testing::TestAccountServer::Options options;
    options.plain = true;
    auto started = qv::testing::TestAccountServer::start(options);
    if (!started) {
      error = started.error();
      return;
    }
    server = std::move(*started);
    session::CoreSessionOptions o;
    o.clock = &clock;
    o.scratch_parent = dir.path() / "scratch";
    auto opened = session::open_core_session(dir.path() / "a", o);
    if (!opened || !accounts::create_account(**opened, "Anna")) {
      error = "no session with an account";
      return;
    }
    core = std::move(*opened);
    core->signal_url_slot().with([&](std::optional<std::string>& u) { u = server->signal_url(); });
    if (!accounts::register_device_on_server(*core)) {
      error = "registration failed";
      return;
    }
    auto client = platform::pooled_http_client();
    if (!client) {
      error = "no http client";
      return;
    }
    wires::HttpServerApi api(server->base_url(), std::move(*client));
    const std::string own = core->identity().current_account_id()->text();
    for (int i = 0; i < friend_count; ++i) {
      wires::testing::TestAccount account;
      if (!wires::testing::provision(api, account) ||
          !server->post_json("/_test/friends", {{"a", own}, {"b", account.id}})) {
        error = "a friend could not be made";
        return;
      }
      if (device_keys) {
        const auto value = identity::encode_published_rotation_key(
            identity::sign_rotation_key(crypto::generate_x25519_keypair().public_key, account.device.key.seed.key()));
        if (!server->put_json("/_test/accounts/" + account.id + "/fields",
                              {{"field", identity::rotation_key_field_name(account.device.id)},
                               {"value", value},
                               {"writer", account.device.id}})) {
          error = "a friend's device key could not be published";
          return;
        }
      }
      friend_ids.push_back(account.id);
    }
  }

  std::unique_ptr<qv::testing::TestAccountServer> server;
  // The server checks request times against the real clock.
  qv::testing::SteppedClock clock{1'000, system_clock().unix_ms()};
  qv::testing::ScopedHostKeyStore keys{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir dir;
  std::shared_ptr<session::CoreSession> core;
  std::vector<std::string> friend_ids;
  std::string error;  // empty when every step above succeeded
};

}  // namespace qv::bench
