// An account change in a running core: a guest's running receiver takes the
// new identity, a second change with nothing new leaves it alone, and the
// server worker runs only with an account and a signalling URL.
#include "core/session/account_link/account_change.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/ports/presence_port.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/download_dir.h"
#include "core/session/session_test_env_internal.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qv::accounts::detail_account_change_net_test {

class GuestNearbyListener final : public sessions::IncomingNearbyListener {
 public:
  void on_incoming_nearby_session(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>,
                                  sessions::CommittedOffsets) override {}
  void on_quick_share_incoming(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>) override {}
};

class CountingPresence final : public PresencePort {
 public:
  Status signal_client_or_connect() override {
    ++connects;
    return fail(ErrorKind::Transport, "no hub here");
  }
  Status start_heartbeat() override {
    ++heartbeats;
    return {};
  }
  void stop_heartbeat() override {}
  void disconnect_signal_server_after_transfers() override {}
  std::atomic<int> connects{0};
  std::atomic<int> heartbeats{0};
};

std::size_t rekeys(const qv::testing::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.message.starts_with("data server re-keyed: ");
  return n;
}

TEST(AccountChangeNet, ARunningReceiverTakesTheNewAccountsIdentityOnce) {
  session::testing::SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  ASSERT_TRUE(session::session_set_download_dir(*core, env.data_dir().parent_path() / "downloads"));
  auto rx = sessions::start_nearby_only_receiver(*core, std::make_shared<sessions::core_road_test::CountingReceiveListener>(),
                                                 std::make_shared<GuestNearbyListener>(),
                                                 sessions::core_road_test::loopback_options());
  ASSERT_TRUE(rx) << rx.error().text;
  auto presence = std::make_shared<CountingPresence>();
  core->set_presence_port(presence);
  // With no account there is nothing for the server to learn, URL or not.
  core->signal_url_slot().with([](auto& u) { u = "http://127.0.0.1:1"; });
  apply_account_change(core);

  qv::testing::LogCapture logs;
  ASSERT_TRUE(create_account(*core, "Anna"));
  ASSERT_EQ(rekeys(logs), 1u);
  auto nearby = identity::keystore_nearby_identity(core->keystore());
  ASSERT_TRUE(nearby);
  const std::string print = crypto::hex_lower(crypto::sha256_digest(nearby->tls_cert_der)).substr(0, 8);
  EXPECT_EQ(logs.count(fmt::format("data server re-keyed: {} -> {}", print, print)), 1u);

  // The receiver already carries this identity: nothing to do, nothing logged.
  core->signal_url_slot().with([](auto& u) { u.reset(); });
  apply_account_change(core);
  EXPECT_EQ(rekeys(logs), 1u);

  // With a URL the worker registers (refused here), connects and starts the heartbeat.
  core->signal_url_slot().with([](auto& u) { u = "http://127.0.0.1:1"; });
  apply_account_change(core);
  ASSERT_TRUE(qv::testing::eventually([&] { return presence->heartbeats.load() >= 1; }));
  EXPECT_EQ(presence->connects.load(), 1) << "one worker: the changes without an account or a URL started none";
  EXPECT_EQ(presence->heartbeats.load(), 1);
  std::size_t refused = 0;
  for (const auto& e : logs.events()) refused += e.message.starts_with("register after an account change failed: ");
  EXPECT_EQ(refused, 1u);
  sessions::stop_receiver(*rx);
}

}  // namespace qv::accounts::detail_account_change_net_test
