// The session's heartbeat against the test account server: two devices of one
// account, each a core session of its own, beat and learn of each other.
#include "core/session/presence/session_presence.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/cert/cert_body.h"
#include "core/platform/clocks.h"
#include "core/platform/net_bind/net_binder.h"
#include "core/session/app_settings.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/removal_server_steps.h"
#include "core/session/nearby_host/lan_address_book.h"
#include "core/session/server_signal/signal_session.h"
#include "core/wires/server_api/http_server_api.h"
#include "testing/account_install.h"
#include "testing/account_server.h"
#include "testing/eventually.h"
#include "testing/fake_host_key_store.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::session {
namespace session_presence_net_test_detail {

using qv::testing::eventually;

// A LAN that says this device is at 127.0.0.1 and pins nothing.
class LoopbackLan final : public platform::NetBinder {
 public:
  bool pin_active() override { return false; }
  Result<platform::PinOutcome> pin(int, platform::PinTarget) override { return platform::PinOutcome::Done; }
  void unpin(int) override {}
  std::optional<std::array<std::uint8_t, 4>> local_ipv4() override { return std::array<std::uint8_t, 4>{127, 0, 0, 1}; }
};

std::string device_of(CoreSession& core) { return core.identity().current_device_id()->text(); }

bool lists(const std::optional<std::set<std::string>>& online, const std::string& device) {
  return online && online->contains(device);
}

class SessionPresenceNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    a_ = open("a");
    b_ = open("b");
    ASSERT_TRUE(a_ && b_);
    crypto::ByteArray<32> seed;
    seed.fill(0x51);
    ASSERT_TRUE(qv::testing::install_test_account(a_->identity_context(), seed, "desk"));
    ASSERT_TRUE(qv::testing::enroll_test_device(a_->identity_context(), b_->identity_context(), "laptop"));
    // Opened again as a new process would.
    a_.reset();
    b_.reset();
    a_ = open("a");
    b_ = open("b");
    ASSERT_TRUE(a_ && b_);
    register_on_server();
    // Each holds the other in its roster: the LAN book keeps only devices
    // with a tier here.
    for (auto [to, whom] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      auto cert = (*whom)->identity().current_self_cert();
      ASSERT_TRUE(cert && (*to)->roster());
      ASSERT_TRUE((*to)->roster()->add_cert(*cert, 1, 1'700'000'000'000).value_or(false));
    }
    platform::register_net_binder(std::make_shared<LoopbackLan>());
  }
  void TearDown() override {
    platform::register_net_binder(nullptr);
    a_.reset();
    b_.reset();
  }

  std::shared_ptr<CoreSession> open(const std::string& name) {
    CoreSessionOptions o;
    o.clock = &clock_;
    o.scratch_parent = dirs_.path() / "scratch";
    auto core = open_core_session(dirs_.path() / name, o);
    EXPECT_TRUE(core) << (core ? "" : core.error().text);
    if (!core) return nullptr;
    (*core)->signal_url_slot().with([&](std::optional<std::string>& u) {
      u = "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws";
    });
    return *core;
  }

  void register_on_server() {
    auto api = wires::build_http_server_api(server_->base_url());
    ASSERT_TRUE(api) << debug_qv_error(api.error());
    const std::string account = a_->identity().current_account_id()->text();
    auto material = identity::keystore_identity_material(a_->keystore()).value();
    ASSERT_TRUE((*api)->api_create_account(crypto::base64_encode(material.account_public)));
    for (CoreSession* core : {a_.get(), b_.get()}) {
      const auto body = identity::decode_cert_body(core->identity().current_self_cert()->body).value();
      auto registered =
          (*api)->api_register_device(account, served_device_cert(account, body, material.account_secret.key()));
      ASSERT_TRUE(registered) << wires::server_api_error_text(registered.error());
    }
  }

  // The server checks request times against the real clock.
  qv::testing::SteppedClock clock_{1'000, system_clock().unix_ms()};
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<CoreSession> a_;
  std::shared_ptr<CoreSession> b_;
};

TEST_F(SessionPresenceNet, TwoDevicesOfOneAccountSeeEachOtherOnlineAndOnTheLan) {
  auto pa = install_session_presence(*a_);
  auto pb = install_session_presence(*b_);
  const std::string a = device_of(*a_);
  const std::string b = device_of(*b_);

  ASSERT_TRUE(a_->presence_port()->start_heartbeat());
  ASSERT_TRUE(eventually([&] { return lists(same_account_online(*a_), a); }));
  ASSERT_TRUE(b_->presence_port()->start_heartbeat());
  // B's first beat finds A online and opens the LAN candidate A published.
  ASSERT_TRUE(eventually([&] { return lists(same_account_online(*b_), a); }));
  EXPECT_TRUE(lists(same_account_online(*b_), b));
  // The candidates come after the online set in the same answer.
  std::optional<ports::SocketEndpoint> a_on_lan;
  ASSERT_TRUE(eventually([&] { return (a_on_lan = nearby::lan_address_for_dial(*b_, a)).has_value(); }));
  EXPECT_EQ(a_on_lan->address().to_string(), "127.0.0.1");
  EXPECT_GT(a_->account_live_times().last_presence_ping_secs.load(), 0);

  // A's next beat, at most 22 s on, finds B.
  EXPECT_FALSE(lists(same_account_online(*a_), b));
  clock_.advance(22'000);
  ASSERT_TRUE(eventually([&] { return lists(same_account_online(*a_), b); }));
  EXPECT_TRUE(eventually([&] { return nearby::lan_address_for_dial(*a_, b).has_value(); }));
  EXPECT_TRUE(pa->heartbeat_running());
  EXPECT_TRUE(pb->heartbeat_running());
}

TEST_F(SessionPresenceNet, StartRefusesARevokedDeviceAndRunsNothingWithPresenceOff) {
  auto presence = install_session_presence(*a_);
  ASSERT_TRUE(update_app_settings(*a_, [](AppPrefs& p) { p.presence_online = false; }));
  a_->revoked_mark().store(true);
  auto revoked = presence->start_heartbeat();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, ErrorKind::CertInvalid);
  EXPECT_EQ(revoked.error().text, "device revoked: this device was removed from the account");

  a_->revoked_mark().store(false);
  ASSERT_TRUE(presence->start_heartbeat());
  EXPECT_FALSE(presence->heartbeat_running());

  // Switching presence off again stops a heartbeat that runs.
  ASSERT_TRUE(update_app_settings(*a_, [](AppPrefs& p) { p.presence_online = true; }));
  ASSERT_TRUE(presence->start_heartbeat());
  EXPECT_TRUE(presence->heartbeat_running());
  ASSERT_TRUE(update_app_settings(*a_, [](AppPrefs& p) { p.presence_online = false; }));
  ASSERT_TRUE(presence->start_heartbeat());
  EXPECT_FALSE(presence->heartbeat_running());
}

}  // namespace session_presence_net_test_detail
}  // namespace qv::session
