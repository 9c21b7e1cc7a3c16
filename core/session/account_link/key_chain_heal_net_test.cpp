// The key chain check against the test account server: a device that was out
// of sight while a sibling removed two others catches up from the server's
// chain alone; the sibling kept through both rotations is restored under the
// new key, one revoked after them is not.
#include "core/session/account_link/key_chain_heal.h"

#include <gtest/gtest.h>

#include "core/session/account_link/account_link.h"
#include "core/session/account_link/stub_server_api_internal.h"

#include "core/identity/cert/device_cert.h"
#include "core/identity/roster/roster_store.h"
#include "core/session/nearby_host/rotation_test_support_internal.h"
#include "core/session/account_link/own_devices_test_support_internal.h"
#include "core/session/session_facade.h"
#include "core/session/session_test_env_internal.h"
#include "testing/account_install.h"
#include "testing/log_capture.h"

namespace qv::accounts::detail_key_chain_heal_net_test {

namespace fs = std::filesystem;

class KeyChainHealNet : public ::testing::Test {
 protected:
  std::shared_ptr<session::CoreSession> open(const std::string& name) { return session::testing::open_device(env, name); }
  static void introduce(session::CoreSession& to, session::CoreSession& whom) { session::testing::introduce(to, whom); }
  static std::string id_of(session::CoreSession& core) { return session::testing::id_of(core); }

  session::testing::SessionEnv env;  // the fake OS key store every device here uses
};

TEST_F(KeyChainHealNet, ADeviceTwoRotationsBehindInstallsBothAndRestoresOnlyKeptSiblings) {
  auto server = qv::testing::TestAccountServer::start();
  ASSERT_TRUE(server) << server.error();
  auto alpha = open("alpha");
  crypto::ByteArray<32> seed;
  seed.fill(9);
  ASSERT_TRUE(identity::install_device_identity(alpha->identity_context(), seed, std::nullopt, "alpha", "desktop"));
  alpha.reset();
  alpha = open("alpha");
  std::vector<std::shared_ptr<session::CoreSession>> devices{alpha};
  for (const char* name : {"beta", "gone-0", "gone-1", "stay", "late"}) {
    auto d = open(name);
    ASSERT_TRUE(qv::testing::enroll_test_device(alpha->identity_context(), d->identity_context(), name));
    d.reset();
    devices.push_back(open(name));
  }
  auto& beta = *devices[1];
  for (auto& d : devices) {
    for (auto& other : devices) {
      if (d != other) introduce(*d, *other);
    }
  }
  const std::vector<std::string> removed{id_of(*devices[2]), id_of(*devices[3])};
  const auto old_key = session::rotation_test::account_key(beta);
  std::vector<session::CoreSession*> all;
  for (auto& d : devices) all.push_back(d.get());
  session::rotation_test::rotate_on_one(**server, *alpha, all, removed);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto new_key = session::rotation_test::account_key(*alpha);
  // "late" went through both rotations (its certificate is served under the
  // new key) and is revoked after them, without a rotation.
  const std::string stay = id_of(*devices[4]);
  const std::string late = id_of(*devices[5]);
  alpha->signal_url_slot().with([&](auto& u) { u = (*server)->base_url(); });
  ASSERT_TRUE(revoke_device_on_server(*alpha, late).has_value());

  beta.signal_url_slot().with([&](auto& u) { u = (*server)->base_url(); });
  auto verdict = run_key_chain_check(beta);
  ASSERT_TRUE(verdict.has_value()) << debug_qv_error(verdict.error());
  EXPECT_TRUE(verdict->chain_applied);
  EXPECT_NE(old_key, new_key);
  EXPECT_EQ(session::rotation_test::account_key(beta), new_key);
  EXPECT_EQ(session::rotation_test::epoch(beta), session::rotation_test::epoch(*alpha));

  // The kept sibling holds a certificate under the new key in beta's roster;
  // no removed or revoked device does. Read as the session's users read it:
  // the applied rotation drops the cached roster, and beta's own follow-ups
  // may still be reopening it.
  auto roster = session::session_current_roster(beta);
  ASSERT_TRUE(roster && *roster) << (roster ? "no roster" : debug_qv_error(roster.error()));
  bool stay_kept = false;
  for (const auto& cert : identity::roster_device_list(**roster)) {
    auto body = identity::verify_device_cert(cert, new_key);
    if (!body) continue;
    const std::string id = identity::key_id_hex(body->did);
    stay_kept = stay_kept || id == stay;
    EXPECT_NE(id, late) << "a revoked device came back under the new key";
    EXPECT_FALSE(std::ranges::find(removed, id) != removed.end()) << "a removed device came back under the new key";
  }
  EXPECT_TRUE(stay_kept);

  // The account's device list: the checked roster in served order, "late"
  // marked revoked, beta itself marked; without its own id no row is beta.
  const std::string self = id_of(beta);
  for (const std::string& self_id : {self, std::string{}}) {
    const auto rows = server_roster_rows(verdict->roster, self_id);
    ASSERT_EQ(rows.size(), verdict->roster.devices.size());
    std::size_t selves = 0, revoked = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& cert = verdict->roster.devices[i].payload;
      EXPECT_EQ(rows[i].device_id, cert.device_id);
      EXPECT_EQ(rows[i].name, cert.name);
      EXPECT_EQ(rows[i].device_type, cert.type);
      EXPECT_EQ(rows[i].revoked, cert.device_id == late) << cert.device_id;
      selves += rows[i].is_self;
      revoked += rows[i].revoked;
    }
    EXPECT_EQ(selves, self_id.empty() ? 0u : 1u);
    EXPECT_EQ(revoked, 1u);
  }

  // A served chain that does not reach this device's key, and one too long to look at.
  testing::StubServerApi stub;
  stub.roster.key_chain = wires::ServedKeyChain{old_key, {}};
  qv::testing::LogCapture logs;
  auto off = run_key_chain_check_through(beta, stub);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().kind, ErrorKind::CertInvalid);
  EXPECT_EQ(off.error().text, "this device's account key is not on the account's key chain: re-enroll this device");
  EXPECT_EQ(logs.count("account key chain does NOT contain this device's key \xe2\x80\x94 re-enroll required"), 1u);
  stub.roster.key_chain->links.resize(65);
  auto long_chain = run_key_chain_check_through(beta, stub);
  ASSERT_FALSE(long_chain.has_value());
  EXPECT_EQ(long_chain.error().kind, ErrorKind::Protocol);
  EXPECT_TRUE(long_chain.error().text.starts_with("account key chain: ")) << long_chain.error().text;
  EXPECT_EQ(session::rotation_test::account_key(beta), new_key);

  // At the head a second check installs nothing and keeps the key and epoch.
  const auto epoch = session::rotation_test::epoch(beta);
  auto again = run_key_chain_check(beta);
  ASSERT_TRUE(again.has_value()) << debug_qv_error(again.error());
  EXPECT_EQ(session::rotation_test::account_key(beta), new_key);
  EXPECT_EQ(session::rotation_test::epoch(beta), epoch);

  // A device enrolled after both rotations holds the new key but no record of
  // them: at the head its check installs no key and only its epoch moves.
  auto after = open("after");
  ASSERT_TRUE(qv::testing::enroll_test_device(alpha->identity_context(), after->identity_context(), "after"));
  after.reset();
  after = open("after");
  ASSERT_EQ(session::rotation_test::account_key(*after), new_key);
  ASSERT_NE(session::rotation_test::epoch(*after), session::rotation_test::epoch(*alpha));
  after->signal_url_slot().with([&](auto& u) { u = (*server)->base_url(); });
  auto caught_up = run_key_chain_check(*after);
  ASSERT_TRUE(caught_up.has_value()) << debug_qv_error(caught_up.error());
  EXPECT_EQ(session::rotation_test::account_key(*after), new_key);
  EXPECT_EQ(session::rotation_test::epoch(*after), session::rotation_test::epoch(*alpha));
}

}  // namespace qv::accounts::detail_key_chain_heal_net_test
