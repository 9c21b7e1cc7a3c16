// Offers and answers over the signalling relay between the two devices of
// one account, when neither knows the other's LAN address: the relay rung
// opens the signalling client itself when none is live, and an accept makes
// this side receive from the sender's device over the relay.
#include "core/session/offers/offer_net_fixture_internal.h"

#include "core/session/server_signal/signal_session.h"

namespace qv::session {
namespace offer_net_test_detail {

using OfferRelay = OfferNet;

TEST_F(OfferRelay, AnOfferAndItsAnswerOpenTheSignallingClientWhenNoneIsLive) {
  ASSERT_TRUE(session_set_download_dir(*a_, dirs_.path() / "downloads"));
  auto ra = receiver_of(*a_);
  auto rb = receiver_of(*b_);
  ASSERT_TRUE(ra && rb);
  ASSERT_TRUE(signal_client_or_connect(*b_));
  b_online();
  ASSERT_FALSE(live_signal_client(*a_));
  const std::string id = offer(std::nullopt);
  // B hears of it before any beat of its own: A's relay rung connected.
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming " + id + " notes.txt") == 1; }))
      << ::testing::PrintToString(b_seen_->lines());
  EXPECT_TRUE(live_signal_client(*a_));
  // B's client is gone when its answer, refused by the server, takes the relay.
  disconnect_signal_server(*b_);
  ASSERT_TRUE(server_->inject({{"method", "POST"}, {"path", "/api/v1/transfer/offers/" + id + "/respond"},
                               {"status", 503}, {"times", 1}}));
  ASSERT_FALSE(respond_to_offer(*b_, id, true));
  ASSERT_TRUE(eventually([&] { return a_seen_->count("status " + id + " accepted") == 1; }))
      << ::testing::PrintToString(a_seen_->lines());
  sessions::stop_receiver(ra);
  sessions::stop_receiver(rb);
}

TEST_F(OfferRelay, AnAcceptSubscribesToTheSendersDevice) {
  auto rb = receiver_of(*b_);
  ASSERT_TRUE(rb);
  ASSERT_TRUE(signal_client_or_connect(*b_));
  b_online();
  const std::string id = offer(std::nullopt);
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming " + id + " notes.txt") == 1; }))
      << ::testing::PrintToString(b_seen_->lines());
  auto subscribed = [&] {
    return b_->signal_state().subscribed_recv_devices.with(
        [&](const std::set<std::string>& d) { return d.contains(device_of(*a_)); });
  };
  EXPECT_FALSE(subscribed());
  ASSERT_TRUE(respond_to_offer(*b_, id, true));
  EXPECT_TRUE(subscribed());
  sessions::stop_receiver(rb);
}

}  // namespace offer_net_test_detail
}  // namespace qv::session
