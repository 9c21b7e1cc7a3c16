// The rotation heal between two core sessions of one account on loopback.
// Alpha removes another device (or two, one rotation each) against the
// project's test account server while beta is out of sight, so only alpha
// holds the new account key. The
// seed-epoch exchange, started by either side, brings beta the records; a
// send between them then runs on the account's new key.
#include <gtest/gtest.h>

#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/ladder/first_anchor.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/device_removal/remove_device_body.h"
#include "core/session/nearby_host/rotation_test_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/seed_epoch_exchange.h"
#include "core/session/session_facade.h"
#include "testing/account_server.h"
#include "testing/eventually.h"
#include "testing/stepped_clock.h"

namespace qv::nearby {
namespace detail_rotation_heal_net_test {

using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::read_all;
using qv::testing::eventually;
using session::rotation_test::account_key;
using session::rotation_test::epoch;
namespace fs = std::filesystem;

class RotationHealNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  struct Side {
    std::shared_ptr<CoreNearbyHost> host;  // the core's own, which its receiver serves with
    std::shared_ptr<CountingReceiveListener> listener;
    std::unique_ptr<sessions::CoreReceiver> rx;
  };

  void SetUp() override {
    CoreRoadNet::SetUp();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Further devices of the account, for alpha to remove: one per rotation.
    auto& others = gone_;
    for (std::size_t i = 0; i < rotations(); ++i) {
      const std::string name = "gone-" + std::to_string(i);
      auto gone = open(name);
      ASSERT_TRUE(gone);
      ASSERT_TRUE(qv::testing::enroll_test_device(alpha_->identity_context(), gone->identity_context(), name));
      gone.reset();
      gone = open(name);
      ASSERT_TRUE(gone);
      introduce(*alpha_, *gone);
      introduce(*beta_, *gone);
      removed_.push_back(device_id(*gone));
      others.push_back(std::move(gone));
    }
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    const auto old_key = account_key(*alpha_);
    std::vector<session::CoreSession*> devices{alpha_.get(), beta_.get()};
    for (const auto& o : others) devices.push_back(o.get());
    // Beta is out of sight: nobody hands it the records.
    session::rotation_test::rotate_on_one(*server_, *alpha_, devices, removed_);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(account_key(*beta_), old_key);
    ASSERT_EQ(epoch(*alpha_).rev, rotations());

    ASSERT_TRUE(session::session_set_download_dir(*alpha_, root_ / "alpha-downloads"));
    for (auto* core : {&alpha_, &beta_}) {
      Side side;
      side.host = std::make_shared<CoreNearbyHost>(*core);
      install_core_nearby_host(**core, side.host);
      side.listener = std::make_shared<CountingReceiveListener>();
      auto rx = sessions::start_receiver(**core, side.listener, sessions::core_road_test::loopback_options());
      ASSERT_TRUE(rx) << rx.error().text;
      side.rx = std::move(*rx);
      sides_[core->get()] = std::move(side);
    }
  }

  // A host of `from` that dials `to`'s control line on loopback.
  std::shared_ptr<CoreNearbyHost> dialing_host(const std::shared_ptr<session::CoreSession>& from,
                                               session::CoreSession& to) {
    const auto& rx = *sides_.at(&to).rx;
    CoreNearbyHostOptions o;
    o.peer_data_port = rx.data_addr()->port;
    auto host = std::make_shared<CoreNearbyHost>(from, o);
    host->pairing_peers().note_pairing_peer_address(
        device_id(to), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), rx.control_addr()->port));
    return host;
  }

  // One file from `from` to `to` over the nearby ladder, delivered whole.
  void expect_send_delivers(const std::shared_ptr<session::CoreSession>& from, session::CoreSession& to,
                            const fs::path& downloads) {
    const fs::path file = write_file("healed.bin", 150'000);
    auto manifest = sessions::describe_send_files({file}, 64 * 1024);
    ASSERT_TRUE(manifest);
    OwnDeviceSend send;
    send.peer = device_id(to);
    send.files = *manifest;
    send.listener = std::make_shared<sessions::send_test::RecordingListener>();
    auto handle = run_nearby_send_ladder(dialing_host(from, to), send);
    ASSERT_TRUE(handle) << handle.error().text;
    auto sent = sessions::start_core_transfer(*from, *handle, sessions::CoreTransferRequest{send.files});
    ASSERT_TRUE(sent) << sent.error().text;
    const auto& listener = *sides_.at(&to).listener;
    ASSERT_TRUE(eventually([&] { return listener.completed() == 1; }));
    EXPECT_EQ(read_all(downloads / "healed.bin"), read_all(file));
    EXPECT_EQ(listener.failed(), 0);
  }

  bool beta_caught_up() {
    auto roster = session::session_current_roster(*beta_);
    if (!roster || epoch(*beta_) != epoch(*alpha_)) return false;
    // The new key is installed before the roster under it arrives: until then
    // beta's roster has dropped alpha's entry, whose certificate was under the old key.
    bool alpha_listed = false;
    for (const auto& [id, entry] : (*roster)->snapshot().entries) {
      const auto listed = identity::key_id_hex(entry.device_pub);
      if (std::ranges::count(removed_, listed) != 0) return false;
      alpha_listed = alpha_listed || listed == device_id(*alpha_);
    }
    return alpha_listed;
  }

  // Beta holds what alpha's rotation made: the key, the epoch, a certificate
  // under the new key, and a roster without the removed device.
  void expect_beta_caught_up() {
    EXPECT_EQ(account_key(*beta_), account_key(*alpha_));
    EXPECT_EQ(epoch(*beta_), epoch(*alpha_));
    EXPECT_TRUE(identity::verify_device_cert(*beta_->identity().current_self_cert(), account_key(*alpha_)));
    auto roster = session::session_current_roster(*beta_);
    ASSERT_TRUE(roster);
    std::set<std::string> listed;
    for (const auto& [id, entry] : (*roster)->snapshot().entries) listed.insert(identity::key_id_hex(entry.device_pub));
    for (const auto& gone : removed_) EXPECT_FALSE(listed.contains(gone));
    EXPECT_TRUE(listed.contains(device_id(*alpha_)));
  }

  std::unique_ptr<qv::testing::TestAccountServer> server_;
  // How many rotations alpha runs before the test.
  virtual std::size_t rotations() const { return 1; }

  std::vector<std::string> removed_;
  std::vector<std::shared_ptr<session::CoreSession>> gone_;  // the removed devices' cores
  std::map<session::CoreSession*, Side> sides_;
};

TEST_F(RotationHealNet, ASiblingBehindThatDialsOneAheadCatchesUpAndSendsOnTheNewKey) {
  ASSERT_LT(epoch(*beta_).rev, epoch(*alpha_).rev);
  auto healed = session::run_seed_epoch_exchange(beta_, dialing_host(beta_, *alpha_), device_id(*alpha_));
  ASSERT_TRUE(healed) << debug_qv_error(healed.error());
  expect_beta_caught_up();
  expect_send_delivers(beta_, *alpha_, root_ / "alpha-downloads");
}

TEST_F(RotationHealNet, ASiblingAheadHandsItsRecordsToOneBehind) {
  auto healed = session::run_seed_epoch_exchange(alpha_, dialing_host(alpha_, *beta_), device_id(*beta_));
  ASSERT_TRUE(healed) << debug_qv_error(healed.error());
  // Beta installs on a thread of its own once its lane has the records.
  ASSERT_TRUE(eventually([&] { return beta_caught_up(); }));
  expect_beta_caught_up();
  expect_send_delivers(alpha_, *beta_, root_ / "beta-downloads");
  // Once both hold one key, the exchange finds nothing to do.
  EXPECT_TRUE(session::run_seed_epoch_exchange(beta_, dialing_host(beta_, *alpha_), device_id(*alpha_)));
}

// The rotation's own delivery to a kept sibling in sight runs the same
// exchange through the core's nearby host.
TEST_F(RotationHealNet, TheRotationsDeliveryToASiblingInSightHealsIt) {
  const auto& beta_rx = *sides_.at(beta_.get()).rx;
  sides_.at(alpha_.get())
      .host->pairing_peers()
      .note_pairing_peer_address(device_id(*beta_), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(),
                                                                          beta_rx.control_addr()->port));
  const auto hooks = session::core_removal_hooks(*alpha_);
  ASSERT_TRUE(hooks.deliver_rotation);
  auto delivered = hooks.deliver_rotation(device_id(*beta_));
  ASSERT_TRUE(delivered) << debug_qv_error(delivered.error());
  ASSERT_TRUE(eventually([&] { return beta_caught_up(); }));
  expect_beta_caught_up();
}

// The device the rotation removed gets nothing: alpha's roster no longer
// holds it, so its hello is refused before any exchange.
TEST_F(RotationHealNet, TheRemovedDeviceIsRefusedAndGetsNoRecords) {
  auto& gone = gone_.front();
  const auto before = account_key(*gone);
  auto healed = session::run_seed_epoch_exchange(gone, dialing_host(gone, *alpha_), device_id(*alpha_));
  ASSERT_FALSE(healed);
  EXPECT_EQ(healed.error().text, "same-account KEX: peer rejected same-account session (different account / cert invalid)");
  EXPECT_EQ(account_key(*gone), before);
  EXPECT_EQ(epoch(*gone).rev, 0u);
}

// A sibling a rotation behind is admitted only for the seed-epoch heal:
// beta proves itself under the keys it holds, as its exchange does, then
// opens the admitted lane with a send's first line, or with nothing. Alpha
// refuses either, naming why, and hands nothing over.
TEST_F(RotationHealNet, AStaleSiblingsLaneMayOnlyRunTheHeal) {
  qv::testing::SteppedClock clock;
  CoreNearbyHostOptions served;
  served.clock = &clock;
  // Alpha serves on the stepped clock: its receiver takes the host it starts with.
  auto& alpha_side = sides_.at(alpha_.get());
  alpha_side.rx.reset();
  alpha_side.host = std::make_shared<CoreNearbyHost>(alpha_, served);
  install_core_nearby_host(*alpha_, alpha_side.host);
  auto restarted = sessions::start_receiver(*alpha_, alpha_side.listener, sessions::core_road_test::loopback_options());
  ASSERT_TRUE(restarted) << restarted.error().text;
  alpha_side.rx = std::move(*restarted);
  const auto old_key = account_key(*beta_);
  struct Case {
    const char* name;
    bool opens_a_send;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a lane that opens a send", true,
       "a session admitted under a stale account key may only run the seed-epoch heal, got candidates"},
      {"a lane that stays silent", false,
       "rotation-heal lane opened by " + device_id(*beta_) + " sent no seed-epoch in 10s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = dialing_host(beta_, *alpha_);
    auto anchor = open_first_anchor(*host, device_id(*alpha_), host_block_on(host));
    ASSERT_TRUE(anchor) << anchor.error().text;
    auto creds = host->local_kex_credentials();
    ASSERT_TRUE(creds);
    auto trust = session::held_account_keys(*beta_, creds->account_public);
    ASSERT_TRUE(trust);
    const auto own_key = creds->device_public;
    const sessions::SessionId sid = crypto::random_array<16>();
    KexInitiatorRequest kex;
    kex.wire = anchor->transport;
    kex.credentials = std::make_shared<const KexCredentials>(std::move(*creds));
    kex.session_id = sid;
    kex.trust = KexTrust{std::move(*trust)};
    qv::testing::LogCapture logs;
    auto outcome = host->runtime()->block_on(run_same_account_kex_initiator(std::move(kex)));
    ASSERT_TRUE(outcome) << outcome.error().text;
    auto rung = new_kex_rung(anchor->transport, outcome->session_key.key(), own_key, outcome->peer_device_key, sid);
    ASSERT_TRUE(rung);
    if (c.opens_a_send) {
      wires::Candidates first;
      first.session_id = crypto::hex_lower(sid);
      auto sent = host->runtime()->block_on((*rung)->send(wires::ControlMessage{std::move(first)}));
      ASSERT_TRUE(sent) << sent.error().text;
    }
    // Alpha's wait for the first line runs on its clock, moved on here.
    EXPECT_TRUE(eventually([&] {
      clock.advance(1'000);
      return sessions::core_road_test::logged_field(logs, c.refusal);
    }));
    EXPECT_EQ(account_key(*beta_), old_key);
  }
}

// Beta two rotations behind: both records come in one "account-rotate" and
// install in order.
class RotationHealTwoBehindNet : public RotationHealNet {
 protected:
  std::size_t rotations() const override { return 2; }
};

TEST_F(RotationHealTwoBehindNet, BothRecordsInstallInOrder) {
  auto healed = session::run_seed_epoch_exchange(beta_, dialing_host(beta_, *alpha_), device_id(*alpha_));
  ASSERT_TRUE(healed) << debug_qv_error(healed.error());
  expect_beta_caught_up();
  EXPECT_EQ(epoch(*beta_).rev, 2u);
  expect_send_delivers(beta_, *alpha_, root_ / "alpha-downloads");
}

}  // namespace detail_rotation_heal_net_test
}  // namespace qv::nearby
