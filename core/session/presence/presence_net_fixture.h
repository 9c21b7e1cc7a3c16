// Two devices of one account, each a core session of its own in this
// process, registered on the test account server, on one stepped clock: the
// fixture of the presence and offer tests.
#pragma once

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

namespace qv::session::presence_testing {

// A LAN that says this device is at 127.0.0.1 and pins nothing.
class LoopbackLan final : public platform::NetBinder {
 public:
  bool pin_active() override { return false; }
  // Reports success without touching the socket, so code that pins carries on as usual.
  Result<platform::PinOutcome> pin(int, platform::PinTarget) override { return platform::PinOutcome::Done; }
  void unpin(int) override {}
  // While this binder is registered, the heartbeat's lan_candidate() takes this address and does
  // not probe the machine's own, so the result does not depend on the network the tests run in.
  std::optional<std::array<std::uint8_t, 4>> local_ipv4() override { return std::array<std::uint8_t, 4>{127, 0, 0, 1}; }
};

// Needs a core that already has a device identity, which both have once SetUp is through.
inline std::string device_of(CoreSession& core) { return core.identity().current_device_id()->text(); }

// False both when no online set is known yet and when the set lacks the device.
inline bool lists(const std::optional<std::set<std::string>>& online, const std::string& device) {
  return online && online->contains(device);
}

class PresenceNetFixture : public ::testing::Test {
 protected:
  // The order matters: the account must exist on A before B can be enrolled in it, and both need
  // their certificates before they can be registered on the server or added to a roster.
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
    // Both sessions are dropped before the directories are opened again. Assigning open("a")
    // straight to a_ would open the second session while the first was still alive.
    b_.reset();
    a_ = open("a");
    b_ = open("b");
    ASSERT_TRUE(a_ && b_);
    register_on_server();
    // Each holds the other in its roster: the LAN book keeps only devices
    // with a tier here.
    for (auto [to, whom] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
      // Runs twice: A's roster takes B's certificate, then B's roster takes A's. The pairs hold
      // pointers to the members, so no extra session references are made.
      auto cert = (*whom)->identity().current_self_cert();
      ASSERT_TRUE(cert && (*to)->roster());
      // value_or(false) makes an error fail the assertion just as a false result does.
      ASSERT_TRUE((*to)->roster()->add_cert(*cert, 1, 1'700'000'000'000).value_or(false));
    }
    platform::register_net_binder(std::make_shared<LoopbackLan>());
  }
  void TearDown() override {
    // The registration is global to the process, so it must be undone or the next test would
    // inherit this binder. GoogleTest calls TearDown even after a failed ASSERT in SetUp; the
    // sessions may be null then, which reset() accepts.
    platform::register_net_binder(nullptr);
    a_.reset();
    b_.reset();
  }

  std::shared_ptr<CoreSession> open(const std::string& name) {
    CoreSessionOptions o;
    // Passed by address: clock_ is declared above a_ and b_, so it is destroyed after them.
    o.clock = &clock_;
    o.scratch_parent = dirs_.path() / "scratch";
    auto core = open_core_session(dirs_.path() / name, o);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // null returned; SetUp's own ASSERT then stops the test.
    EXPECT_TRUE(core) << (core ? "" : core.error().text);
    if (!core) return nullptr;
    (*core)->signal_url_slot().with([&](std::optional<std::string>& u) {
      // The URL slot belongs to the session object, so it is filled on every open, the second one
      // included.
      u = "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws";
    });
    return *core;
  }

  void register_on_server() {
    auto api = wires::build_http_server_api(server_->base_url());
    ASSERT_TRUE(api) << debug_qv_error(api.error());
    const std::string account = a_->identity().current_account_id()->text();
    auto material = identity::keystore_identity_material(a_->keystore()).value();
    // The account has to be on the server before devices are registered under it. A's key material
    // serves for both devices, as B was enrolled in A's account.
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
  // Built from host_, so it must stay declared below it; it also ends before host_ does.
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<CoreSession> a_;
  std::shared_ptr<CoreSession> b_;
};

}  // namespace qv::session::presence_testing
