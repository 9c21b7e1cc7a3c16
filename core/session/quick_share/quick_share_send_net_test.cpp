// A send to a quick-share peer, as two core sessions on loopback: the
// receiving core shows a card with its control address, the sending core
// scans it, and the files then ride the session's record as a pairing
// record would, the receiving user asked once.
#include <future>

#include <gtest/gtest.h>

#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/quick_share/quick_share_service.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/session/quick_share/session_quick_share.h"
#include "core/session/quick_share/session_quick_share_records.h"
#include "testing/recording_quick_share_listener.h"

namespace qv::quick_share {
namespace detail_quick_share_send_net_test {

using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::read_all;
using qv::testing::eventually;
namespace fs = std::filesystem;

// Answers every quick-share consent card with accept.
class QuickCards final : public sessions::IncomingNearbyListener {
 public:
  // Nothing is recorded for this kind of card, so a send announced this way would leave the test's
  // wait for a card to run out.
  void on_incoming_nearby_session(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>,
                                  sessions::CommittedOffsets) override {}
  void on_quick_share_incoming(sessions::IncomingNearbySession s, std::vector<transfer::FileMeta>) override {
    std::lock_guard l(mu_);
    // Only the session id is kept; the accept itself comes from the test's own thread, which polls
    // cards() for it.
    cards_.push_back(s.session_id);
  }
  std::vector<std::string> cards() const {
    // The list is copied under the lock, so the caller can read it while further cards arrive.
    std::lock_guard l(mu_);
    return cards_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> cards_;
};

// Alpha comes from the base fixture and sends or scans; gamma is opened here and receives or shows
// the code. Each test calls start_gamma_and_share() first, since the other members are filled by
// it.
class QuickShareSendNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  // Gamma, of another account, receives; both sides hold a quick share.
  void start_gamma_and_share() {
    gamma_ = open("gamma");
    ASSERT_TRUE(gamma_);
    crypto::ByteArray<32> other_seed;
    other_seed.fill(0x43);
    ASSERT_TRUE(qv::testing::install_test_account(gamma_->identity_context(), other_seed, "gamma"));
    // The account was put in through the first session's identity context. That session is let go
    // before the next open, so two sessions on gamma's state never overlap and the new one starts
    // with the account in place.
    gamma_.reset();
    gamma_ = open("gamma");
    ASSERT_TRUE(gamma_);
    ASSERT_TRUE(session::session_set_download_dir(*gamma_, root_ / "gamma-downloads"));
    cards_ = std::make_shared<QuickCards>();
    // The consent listener is in its slot before the receiver starts, so no card can come in ahead
    // of it.
    sessions::session_services(*gamma_)->incoming_nearby_listener().with([&](auto& l) { l = cards_; });
    rx_listener_ = std::make_shared<CountingReceiveListener>();
    auto rx = sessions::start_receiver(*gamma_, rx_listener_, sessions::core_road_test::loopback_options());
    ASSERT_TRUE(rx) << debug_qv_error(rx.error());
    rx_ = std::move(*rx);
    // The control port is known only once the receiver is running, and the card shown below has to
    // carry it.
    const auto port = rx_->control_addr()->port;
    const auto on_loopback = [port](QuickSharePorts& p) {
      p.lan_address = [port] { return std::optional<std::string>("127.0.0.1:" + std::to_string(port)); };
      // With the beacon failing to open and no BLE port, the address on the card is the one route
      // left between the two.
      p.open_beacon = []() -> Result<std::shared_ptr<QuickBeaconSocket>> { return fail(ErrorKind::Transport, "none"); };
      p.ble = nullptr;
      p.control_port = port;
    };
    auto shower = session_quick_share(*gamma_, on_loopback);
    auto scanner = session_quick_share(*alpha_, on_loopback);
    ASSERT_TRUE(shower && scanner);
    // Both listeners are set before the code is shown, so the words and the established event
    // cannot be missed.
    gamma_->quick_listener_slot().with([&](auto& l) { l = heard_gamma_; });
    alpha_->quick_listener_slot().with([&](auto& l) { l = heard_alpha_; });
    auto card = (*shower)->show();
    ASSERT_TRUE(card) << card.error().text;
    auto pid = (*scanner)->begin_from_scan(card->payload);
    ASSERT_TRUE(pid) << pid.error().text;
    // Both users confirm the six words their screens show.
    ASSERT_TRUE(eventually([&] {
      return heard_alpha_->read([](auto& h) { return h.words.size() == 1; }) &&
             heard_gamma_->read([](auto& h) { return h.words.size() == 1; });
    }));
    // Alpha's words are used for both confirms, so gamma accepting them also shows that the two
    // screens agree.
    const auto words = heard_alpha_->read([](auto& h) { return h.words.at(0); });
    // One confirm runs on another thread, so neither side has to return before the other has been
    // given its words.
    auto confirmed = std::async(std::launch::async, [&] { return (*scanner)->confirm_sas(words); });
    ASSERT_TRUE((*shower)->confirm_sas(words));
    ASSERT_TRUE(confirmed.get());
    ASSERT_TRUE(eventually([&] {
      return heard_alpha_->read([](auto& h) { return h.established.size() == 1; }) &&
             heard_gamma_->read([](auto& h) { return h.established.size() == 1; });
    }));
  }

  // Needs the receiver from start_gamma_and_share(), whose data port it reads. The host is also
  // installed on alpha's session, so the session and the caller use the same one.
  std::shared_ptr<nearby::CoreNearbyHost> alpha_host() {
    nearby::CoreNearbyHostOptions o;
    o.peer_data_port = rx_->data_addr()->port;
    auto host = std::make_shared<nearby::CoreNearbyHost>(alpha_, o);
    host->set_quick_share_records(std::make_shared<SessionQuickShareRecords>(alpha_));
    nearby::install_core_nearby_host(*alpha_, host);
    return host;
  }

  // Members are destroyed in reverse order, so the receiver goes before its listener, the cards
  // and gamma's session.
  std::shared_ptr<session::CoreSession> gamma_;
  std::shared_ptr<QuickCards> cards_;
  std::shared_ptr<CountingReceiveListener> rx_listener_;
  std::unique_ptr<sessions::CoreReceiver> rx_;
  std::shared_ptr<::qv::testing::RecordingQuickShareListener> heard_alpha_ =
      std::make_shared<::qv::testing::RecordingQuickShareListener>();
  std::shared_ptr<::qv::testing::RecordingQuickShareListener> heard_gamma_ =
      std::make_shared<::qv::testing::RecordingQuickShareListener>();
};

TEST_F(QuickShareSendNet, FilesReachTheQuickSharePeerOverItsSessionRecord) {
  ASSERT_NO_FATAL_FAILURE(start_gamma_and_share());
  auto host = alpha_host();
  const fs::path a = write_file("q.bin", 200'000);
  auto manifest = sessions::describe_send_files({a}, 64 * 1024);
  ASSERT_TRUE(manifest);
  nearby::OwnDeviceSend send;
  send.peer = device_id(*gamma_);
  send.files = *manifest;
  send.listener = std::make_shared<sessions::send_test::RecordingListener>();
  // The ladder blocks the test thread while the consent is open, so the user's accept has to come
  // from a second thread, started first.
  std::thread user([this] {
    ASSERT_TRUE(eventually([&] { return !cards_->cards().empty(); }));
    auto& registry = sessions::session_services(*gamma_)->consents();
    auto s = sessions::accept_nearby_incoming_body(registry, cards_->cards().front(), [] { return Status{}; });
    EXPECT_TRUE(s) << s.error().text;
  });
  auto handle = nearby::run_nearby_send_ladder(host, send);
  // Joined before the result is asserted: a failed assertion returns from the test, and destroying
  // a thread that is still joinable ends the process.
  user.join();
  ASSERT_TRUE(handle) << handle.error().text;
  // As a paired send's, the session talks through a mirror of its sealed
  // anchor and the sealed probe line.
  auto mirror = std::dynamic_pointer_cast<nearby::ControlMirror>(handle->session()->control);
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->wire_count(), 2u);
  auto sent = sessions::start_core_transfer(*alpha_, *handle, sessions::CoreTransferRequest{send.files});
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(eventually([&] { return rx_listener_->completed() == 1; }));
  EXPECT_EQ(read_all(root_ / "gamma-downloads" / "q.bin"), read_all(a));
}

TEST_F(QuickShareSendNet, EndingTellsTheLanPeerWithASealedFirstLine) {
  ASSERT_NO_FATAL_FAILURE(start_gamma_and_share());
  auto scanner = session_quick_share_if_made(*alpha_);
  auto shower = session_quick_share_if_made(*gamma_);
  ASSERT_TRUE(scanner && shower);
  scanner->end_all();
  // The end travels over the network, so gamma's record is checked only after its listener has
  // heard of it.
  ASSERT_TRUE(eventually([&] { return heard_gamma_->read([](auto& h) { return h.ended.size() == 1; }); }));
  EXPECT_EQ(heard_gamma_->read([](auto& h) { return h.ended.at(0); }), pairing::QuickShareEndReason::PeerEnd);
  EXPECT_FALSE(shower->lookup_quick_share_record(device_id(*alpha_)));
}

TEST_F(QuickShareSendNet, ANewCodeSparesTheSessionWhoseTransferStillRunsAndEndsItOnceItIsDone) {
  ASSERT_NO_FATAL_FAILURE(start_gamma_and_share());
  auto shower = session_quick_share_if_made(*gamma_);
  ASSERT_TRUE(shower);
  const auto alpha = device_id(*alpha_);
  {
    // The transfer counts as running for as long as this handle lives; the closing brace ends it,
    // and the second show() then finds the peer idle.
    auto running = sessions::session_services(*gamma_)->peer_transfer()->arm(alpha, sm::PeerTransferRole::Receiver,
                                                                             sm::PeerTransferState::Active, "s1");
    ASSERT_TRUE(shower->show());
    EXPECT_TRUE(shower->lookup_quick_share_record(alpha));
    // Closes the first window while the transfer is still marked active, so the show() after the
    // block opens a new one.
    shower->stop();
  }
  ASSERT_TRUE(shower->show());
  EXPECT_FALSE(shower->lookup_quick_share_record(alpha));
}

// A LAN line's opening advert names its quick-share peer only when the line
// comes from the host the session was made from: the key alone, held by a
// device that was merely shown a code, vouches for no other address.
TEST_F(QuickShareSendNet, ALanDialerIsTheQuickSharePeerOnlyFromTheHostItsSessionWasMadeFrom) {
  ASSERT_NO_FATAL_FAILURE(start_gamma_and_share());
  // Alpha's advert to gamma, MAC'd under their quick-share key.
  std::shared_ptr<nearby::NearbyHost> alpha = alpha_host();
  auto own = alpha->local_nearby_credentials();
  ASSERT_TRUE(own) << own.error().text;
  auto control = (*pair_state::session_pair_state(*alpha_))->control;
  const auto advert = control->own_seal_salt_advert(device_id(*gamma_), own->device_public);
  // The MAC must be there, or the refusals below would say nothing about a dialer that does hold
  // the key.
  ASSERT_TRUE(advert.payload.mac);
  // Built directly for gamma with default options, as it only has to identify a dialer and sends
  // nothing.
  auto gamma_core_host = std::make_shared<nearby::CoreNearbyHost>(gamma_, nearby::CoreNearbyHostOptions{});
  gamma_core_host->set_quick_share_records(std::make_shared<SessionQuickShareRecords>(gamma_));
  std::shared_ptr<nearby::NearbyHost> gamma_host = gamma_core_host;
  struct Case {
    std::optional<ports::SocketAddr> source;
    bool identified;
  };
  const Case cases[] = {
      {ports::SocketAddr{"127.0.0.1", 40001}, true},
      {ports::SocketAddr{"127.0.0.2", 40001}, false},
      {ports::SocketAddr{"::1", 40001}, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto who = gamma_host->identify_lan_dialer(advert.payload, c.source);
    EXPECT_EQ(who.has_value(), c.identified) << (c.source ? c.source->to_string() : "no source");
    if (who) EXPECT_EQ(*who, device_id(*alpha_));
  }
}

}  // namespace detail_quick_share_send_net_test
}  // namespace qv::quick_share
