// An invite that replaces the invited device's own account, on the simulated
// BLE medium with the test account server behind the invited device: the
// device revokes itself in the account it leaves before it wipes it, and
// ends in the inviter's account.
#include <gtest/gtest.h>

#include "core/identity/key_id.h"
#include "core/identity/views/device_views.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/enroll/enroll_ble_sim_fixture_internal.h"
#include "testing/account_server.h"

namespace qv::session {
namespace session_invite_replace_net_test_detail {

using qv::testing::eventually;
using Heard = qv::session::testing::HeardEnrollment;

// Runs two cores against one test account server and follows the account that b leaves as the
// server holds it. The setup starts the server and opens the cores; b then creates and registers
// its own account and is reopened paired with a. The server's record of that account is read
// twice, once while the prompt is open and once after the join, and the two readings are compared.
// b's session is pointed at the server again after the reopen, because the URL is set on the
// session.
class InviteReplacingNet : public ::testing::Test, protected qv::session::testing::EnrollBleCores {
 protected:
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    open_cores();
  }
  void point_at_server(CoreSession& core) {
    core.signal_url_slot().with([&](std::optional<std::string>& u) { u = server->signal_url(); });
  }
  static std::string device_id_of(CoreSession& core) {
    // Empty when the device holds no local identity, so ask once an account exists. The hex form
    // is the one the server's revocation payload uses.
    auto id = identity::local_device_identity(core.identity_context());
    return id ? identity::key_id_hex(id->device_public) : std::string();
  }

  std::unique_ptr<qv::testing::TestAccountServer> server;
  std::shared_ptr<Heard> invited = std::make_shared<Heard>();
};

TEST_F(InviteReplacingNet, TheInvitedDeviceRevokesItselfInTheAccountItLeavesAndJoinsTheInviters) {
  // B: an account of its own, registered.
  ASSERT_TRUE(accounts::create_account(*b->session, "laptop"));
  point_at_server(*b->session);
  ASSERT_TRUE(accounts::register_device_on_server(*b->session).has_value());
  // Read while the old account is still current: after the join the same call returns the
  // inviter's account.
  const std::string old_account = b->session->identity().current_account_id()->text();
  const std::string old_device = device_id_of(*b->session);
  ASSERT_NO_FATAL_FAILURE(reopen_b_paired_with_a(invited));
  point_at_server(*b->session);

  auto inviter = approving_inviter();
  ASSERT_TRUE(start_enrollment_offer_ble(*a->session, inviter));
  ASSERT_TRUE(invite_device_to_account(*a->session, *row_key(*a, *b)));
  // The clock moves 50 ms per poll, so waits that run on it can finish. A failure ends the loop
  // too, and the next assertion prints it.
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(50);
    return !invited->invites_heard().empty() || invited->ended();
  }));
  ASSERT_FALSE(invited->invites_heard().empty()) << invited->first_failure() << " / " << inviter->first_failure();
  const std::string id = invited->invites_heard().back().enroll_id;
  auto before = server->get_json("/_test/accounts/" + old_account);
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_TRUE((*before)["revocations"].empty()) << "nothing is revoked while the user decides";

  // Decision 2 is needed because b has an account; accept_enrollment_invite would answer
  // AccountExists and record nothing.
  ASSERT_TRUE(decide_enroll_invite(*b->session, id, 2));
  ASSERT_TRUE(eventually([&] { return inviter->ended() && invited->ended(); }));
  ASSERT_EQ(invited->completions(), 1u) << invited->first_failure();
  ASSERT_EQ(inviter->completions(), 1u) << inviter->first_failure();
  EXPECT_EQ(b->session->identity().current_account_id()->text(), a->session->identity().current_account_id()->text());
  // Revoking itself in the old account must not leave b marked as revoked in the new one.
  EXPECT_FALSE(b->session->revoked_mark().load());

  // The account left behind holds the revocation of the device that left it.
  auto after = server->get_json("/_test/accounts/" + old_account);
  ASSERT_TRUE(after.has_value()) << after.error();
  ASSERT_EQ((*after)["revocations"].size(), 1u) << after->dump();
  EXPECT_EQ((*after)["revocations"][0]["payload"]["device_id"], old_device);
  // The list grew from none to one, and the roster version must have risen with it, compared as
  // numbers.
  EXPECT_GT((*after)["roster_version"].get<std::int64_t>(), (*before)["roster_version"].get<std::int64_t>());
}

}  // namespace session_invite_replace_net_test_detail
}  // namespace qv::session
