// An offer to a friend between core sessions of two accounts on the test
// account server and one stepped clock: Bert accepts Anna's offer and Anna's
// post-accept send carries the files over the friend ladder to the device
// that accepted, which takes the session without asking again; when the
// friend send could only address a new offer to Bert's account, the step
// fails instead and the offer goes down its ladder to the mailbox notice.
#include "core/session/offers/offer_net_fixture_internal.h"

#include <fmt/format.h>

#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/file_contents.h"
#include "testing/friend_send_fixture.h"
#include "testing/offer_road_steps.h"
#include "testing/two_friend_accounts.h"

namespace qv::session {
namespace friend_offer_road_test_detail {

using offer_net_test_detail::RecordingOffers;
using qv::testing::eventually;
using sessions::core_road_test::CountingReceiveListener;

class FriendOfferRoad : public qv::testing::TwoFriendAccounts {
 protected:
  void SetUp() override {
    TwoFriendAccounts::SetUp();
    if (HasFatalFailure()) return;
    // Bert's standing auto-accept is off: only his answer to the offer lets
    // a session in.
    anna_signals_to_the_server();
    anna_->set_offer_listener(anna_seen_);
    bert_->set_offer_listener(bert_seen_);
    std::filesystem::create_directories(downloads());
    ASSERT_TRUE(session_set_download_dir(*bert_, downloads()));
    // One attempt per ladder.
    anna_->offers().book->timings.with([](offers::OfferTimings& t) { t.post_accept_backoffs_ms.clear(); });
  }
  void TearDown() override {
    receiver_.reset();
    presence_.reset();
    TwoFriendAccounts::TearDown();
  }

  std::filesystem::path downloads() { return dirs_.path() / "bert-downloads"; }
  bool ladder_ended() {
    return anna_->offers().book->runs.with([](const std::set<std::string>& r) { return r.empty(); });
  }

  std::shared_ptr<RecordingOffers> anna_seen_ = std::make_shared<RecordingOffers>();
  std::shared_ptr<RecordingOffers> bert_seen_ = std::make_shared<RecordingOffers>();
  std::shared_ptr<SessionPresence> presence_;
  std::unique_ptr<sessions::CoreReceiver> receiver_;
};

TEST_F(FriendOfferRoad, AnAcceptedOfferArrivesWholeAtTheAcceptingDeviceWithoutAskingAgain) {
  auto received = std::make_shared<CountingReceiveListener>();
  receiver_ = qv::testing::receive_heard_on_lan(*anna_, bert_, received);
  ASSERT_TRUE(receiver_);
  presence_ = install_session_presence(*bert_);
  ASSERT_TRUE(qv::testing::heartbeat_started(*bert_, *presence_));
  const auto sent_file = qv::testing::noisy_send_file(dirs_.path(), "album.bin", 700'000, 7);

  CreateOfferRequest request;
  request.to_account = account_of(*bert_);
  request.files = {sent_file};
  auto id = create_transfer_offer_core(*anna_, std::move(request));
  ASSERT_TRUE(id.has_value()) << id.error().text;
  ASSERT_TRUE(qv::testing::beat_now(clock_, *bert_, *presence_));
  ASSERT_TRUE(eventually([&] { return bert_seen_->count("incoming " + *id + " album.bin") == 1; }));
  ASSERT_TRUE(respond_to_offer(*bert_, *id, true).has_value());

  // Nobody taps a card on Bert's side: his accept already answered for the session.
  ASSERT_TRUE(qv::testing::poll_tick(clock_, *server_, *id));
  ASSERT_TRUE(eventually([&] { return anna_seen_->count("status " + *id + " accepted") == 1; }));
  ASSERT_TRUE(eventually([&] { return received->completed() == 1; }));
  EXPECT_EQ(received->failed(), 0);
  EXPECT_EQ(qv::testing::file_text(downloads() / "album.bin"), qv::testing::file_text(sent_file.path));
  ASSERT_TRUE(eventually([&] { return offer_has_ended(*anna_, *id) == offers::OfferEnd::Delivered; }));
  // The ladder lets go of its run just after the offer ends.
  EXPECT_TRUE(eventually([&] { return ladder_ended(); }));
  EXPECT_FALSE(find_history_record(*anna_, *id)) << "a failed row stayed under the offer";
  EXPECT_EQ(read_store_text(anna_->data_dir(), "pending_sends.json").value_or(""), "{}");
  EXPECT_EQ(anna_seen_->count_prefix("fallback "), 0u);
  // The offer is the only one the server ever saw.
  auto listed = server_->get_json("/_test/offers");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ((*listed)["offers"].size(), 1u);
}

TEST_F(FriendOfferRoad, AFriendSendThatCouldOnlyAddressANewOfferFailsTheStep) {
  // Anna knows no device of Bert's (his keys cannot be fetched and none are
  // cached) while Bert is present (he has just accepted): a send the user
  // started would address a new offer to his account; the accepted offer's
  // own send fails instead.
  ASSERT_TRUE(server_->inject({{"method", "GET"},
                               {"path", fmt::format("/api/v1/friends/{}/keys", account_of(*bert_))},
                               {"status", 500},
                               {"times", 5}}));
  ASSERT_TRUE(signal_client_or_connect(*anna_).has_value());
  // The routing the program keeps, where the accept marks Bert present.
  ASSERT_TRUE(nearby::session_nearby_routing(*anna_).has_value());
  const std::string offer_id(32, 'a');
  const auto file = qv::testing::noisy_send_file(dirs_.path(), "plan.pdf", 4096, 3);
  anna_->offers().pending.with([&](offers::PendingSends& p) {
    offers::insert_pending_send(p, offer_id, offers::PendingSend{account_of(*bert_), std::string(32, 'b'), {file}, std::nullopt, 1});
  });

  ASSERT_TRUE(post_accept_begin(*anna_, offer_id, false, false).has_value());
  ASSERT_TRUE(eventually([&] { return ladder_ended(); }));
  const auto row = find_history_record(*anna_, offer_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status.kind, TransferStatus::Kind::Failed);
  ASSERT_TRUE(row->failure_reason);
  EXPECT_NE(row->failure_reason->find(
                fmt::format("friend {} is offline and shares no device with this device", account_of(*bert_))),
            std::string::npos)
      << *row->failure_reason;
  EXPECT_EQ(anna_seen_->count("fallback " + offer_id), 1u);
  auto listed = server_->get_json("/_test/offers");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_TRUE((*listed)["offers"].empty()) << listed->dump();
  EXPECT_FALSE(offer_has_ended(*anna_, offer_id));
}

}  // namespace friend_offer_road_test_detail
}  // namespace qv::session
