// Offers between two devices of one account on the test account server, each
// a core session of its own, on one stepped clock: the sender's offer reaches
// the sibling's inbox through its heartbeat, and the answer, the silence or
// the cancel comes back to the sender through its status poll.
#include "core/session/offers/offer_net_fixture_internal.h"

#include "core/session/account_link/account_sync.h"
#include "core/session/offers/offer_mailbox.h"

namespace qv::session {
namespace offer_net_test_detail {

TEST_F(OfferNet, AnOfferSurfacesOnceOnTheSiblingAndItsAcceptStartsTheSendToIt) {
  b_online();
  const std::string id = offer(std::nullopt);
  EXPECT_EQ(a_seen_->lines(), std::vector<std::string>{"status " + id + " pending"});
  EXPECT_NE(file_text(*a_, "pending_sends.json").find(R"("target_device":null,"seq":1})"), std::string::npos);

  b_beats();
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming " + id + " notes.txt") == 1; }));
  b_beats();  // still listed by the server: not surfaced again
  EXPECT_EQ(b_seen_->count_prefix("incoming "), 1u);

  ASSERT_TRUE(respond_to_offer(*b_, id, true));
  EXPECT_EQ(file_text(*b_, "answered_offers.json"), "{\"" + id + R"(":{"accept":true,"phase":"PendingServer"}})");
  // A second answer (a click racing another) sends nothing.
  ASSERT_TRUE(respond_to_offer(*b_, id, false));
  EXPECT_EQ(calls(id, "accept") + calls(id, "decline"), 1u);

  // The sender hears the accept from its status poll's next tick, or sooner
  // from the receiver's answer over the LAN line; either starts the send, and
  // the poll ends with it.
  ASSERT_TRUE(advance_until([&] { return a_seen_->count("status " + id + " accepted") == 1; }, 2'000));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sent_mu_);
    return sent_.size() == 1;
  }));
  std::lock_guard lock(sent_mu_);
  EXPECT_EQ(sent_[0].target_device, device_of(*b_));
  EXPECT_EQ(sent_[0].files.at(0).path, dirs_.path() / "notes.txt");
  EXPECT_EQ(accept_device_of_offer(*a_, id), device_of(*b_));
  EXPECT_TRUE(eventually([&] { return file_text(*a_, "pending_sends.json") == "{}"; }));
}

TEST_F(OfferNet, AnOfferAcceptedAfterTheSenderRestartedStillSendsItsFiles) {
  b_online();
  const std::string id = offer(std::nullopt);
  // The sender goes down with the offer pending and comes up again.
  pa_.reset();
  a_.reset();
  a_ = open("a");
  ASSERT_TRUE(a_);
  record_sends(*a_);
  ASSERT_TRUE(a_->offers().pending.with([&](const offers::PendingSends& t) { return offers::find_pending_send(t, id) != nullptr; }));

  post_accept_on_accept(*a_, id);
  ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
  std::lock_guard lock(sent_mu_);
  ASSERT_EQ(sent_[0].files.size(), 1u);
  EXPECT_EQ(sent_[0].files[0].path, dirs_.path() / "notes.txt");
  EXPECT_EQ(sent_[0].files[0].meta.file_name, "notes.txt");
  EXPECT_EQ(sent_[0].files[0].meta.size, 12u);
}

TEST_F(OfferNet, ADeclineEndsTheOfferWithADeclinedRowAndNoMailbox) {
  b_online();
  const std::string id = offer(device_of(*b_));
  b_beats();
  ASSERT_TRUE(eventually([&] { return b_seen_->count_prefix("incoming " + id) == 1; }));
  ASSERT_TRUE(respond_to_offer(*b_, id, false));
  ASSERT_TRUE(poll_tick(id));
  ASSERT_TRUE(eventually([&] { return a_seen_->count("status " + id + " declined") == 1; }));
  ASSERT_TRUE(eventually([&] { return find_history_record(*a_, id).has_value(); }));
  const auto row = *find_history_record(*a_, id);
  EXPECT_EQ(row.status.kind, TransferStatus::Kind::Declined);
  EXPECT_EQ(row.status.by, StatusSide::Peer);
  EXPECT_EQ(a_seen_->count_prefix("fallback "), 0u);
  EXPECT_TRUE(eventually([&] { return file_text(*a_, "pending_sends.json") == "{}"; }));
  EXPECT_EQ(offer_has_ended(*a_, id), offers::OfferEnd::Declined);
}

// What the page may do the moment it is told of the declined row (send the
// files through the mailbox, retry) must already find the offer declined.
TEST_F(OfferNet, ADeclinedOffersRowShowsOnlyOnceTheOfferHasEnded) {
  class EndAtHistoryChange final : public OfferListener {
   public:
    explicit EndAtHistoryChange(CoreSession& core) : core_(core) {}
    void on_transfer_history_changed() override {
      std::lock_guard lock(mu_);
      for (const auto& r : list_transfer_history(core_)) ends_.emplace_back(r.id, offer_has_ended(core_, r.id));
    }
    std::vector<std::pair<std::string, std::optional<offers::OfferEnd>>> ends() {
      std::lock_guard lock(mu_);
      return ends_;
    }

   private:
    CoreSession& core_;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::optional<offers::OfferEnd>>> ends_;
  };
  auto watch = std::make_shared<EndAtHistoryChange>(*a_);
  a_->set_offer_listener(watch);
  const std::string id = offer(device_of(*b_));
  offer_declined(*a_, id);
  const auto ends = watch->ends();
  ASSERT_FALSE(ends.empty());
  for (const auto& [row, end] : ends) {
    if (row == id) EXPECT_EQ(end, offers::OfferEnd::Declined);
  }
  auto mailbox = send_offer_files_via_mailbox_core(*a_, id);
  ASSERT_FALSE(mailbox);
  EXPECT_EQ(mailbox.error().text, "offer " + id + " was declined by the recipient");
}

TEST_F(OfferNet, AnUnansweredOfferExpiresAfterFifteenRequestsAndOnlyADeviceOfferOffersTheMailbox) {
  b_online();
  for (const bool to_device : {true, false}) {
    SCOPED_TRACE(to_device ? "to one device" : "to the account");
    const std::string id = offer(to_device ? std::optional<std::string>(device_of(*b_)) : std::nullopt);
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(poll_tick(id)) << "tick " << i;
    ASSERT_TRUE(eventually([&] { return a_seen_->count("status " + id + " expired") == 1; }));
    // The poll has ended: no sixteenth request.
    EXPECT_TRUE(eventually([&] {
      return a_->offers().book->poll_tasks.with([&](const CappedOrderedMap<JoinHandle>& polls) {
        const auto* h = polls.find(id);
        return h && h->is_finished();
      });
    }));
    EXPECT_EQ(calls(id, "status"), 15u);
    EXPECT_EQ(a_seen_->count("fallback " + id), to_device ? 1u : 0u);
  }
}

// The user took the mailbox for a device offer nobody answered: the offer
// ends at the server too, so the recipient is no longer shown it.
TEST_F(OfferNet, AnExpiredOfferSentThroughTheMailboxIsWithdrawnAtTheServer) {
  b_online();
  ASSERT_TRUE(accounts::run_account_sync(*b_).has_value());
  const std::string id = offer(device_of(*b_));
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(poll_tick(id)) << "tick " << i;
  ASSERT_TRUE(eventually([&] { return a_seen_->count("fallback " + id) == 1; }));
  ASSERT_EQ(server_offer(id).value("status", ""), "pending");

  auto sent = send_offer_files_via_mailbox_core(*a_, id);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  ASSERT_TRUE(eventually([&] { return calls(id, "delete") == 1; }));
  EXPECT_EQ(server_offer(id).value("status", ""), "cancelled");
  EXPECT_EQ(offer_has_ended(*a_, id), offers::OfferEnd::Delivered);
  // Nothing tells the sender's page the delivered offer was cancelled.
  EXPECT_EQ(a_seen_->count("status " + id + " cancelled"), 0u);
}

TEST_F(OfferNet, ACancelSendsOneDeleteAndDropsALaterPending) {
  b_online();
  const std::string id = offer(std::nullopt);
  ASSERT_TRUE(cancel_transfer_offer_core(*a_, id));
  EXPECT_EQ(a_seen_->count("status " + id + " cancelled"), 1u);
  ASSERT_TRUE(eventually([&] { return calls(id, "delete") == 1; }));
  EXPECT_FALSE(apply_offer_status(*a_, id, "pending"));
  EXPECT_TRUE(apply_offer_status(*a_, id, "cancelled"));
  EXPECT_EQ(file_text(*a_, "pending_sends.json"), "{}");

  for (const auto& [bad, shown] : std::vector<std::pair<std::string, std::string>>{
           {"", R"("")"}, {std::string(65, 'a'), '"' + std::string(65, 'a') + '"'},
           {std::string(60, 'b') + "\"\n\x01" + std::string(3, 'c'), '"' + std::string(60, 'b') + R"(\"\n\u0001ccc")"}}) {
    auto refused = cancel_transfer_offer_core(*a_, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "cancel: bad offer id " + shown);
  }
  EXPECT_TRUE(cancel_transfer_offer_core(*a_, std::string(64, 'a')));
}

TEST_F(OfferNet, AnAcceptTheServerRefusesLeavesNoAnswerAndNoPreauthorisation) {
  b_online();
  const std::string id = offer(std::nullopt);
  b_beats();
  ASSERT_TRUE(eventually([&] { return b_seen_->count_prefix("incoming " + id) == 1; }));
  ASSERT_TRUE(server_->inject({{"method", "POST"}, {"path", "/api/v1/transfer/offers/" + id + "/respond"},
                               {"status", 503}, {"times", 1}}));
  auto refused = respond_to_offer(*b_, id, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(file_text(*b_, "answered_offers.json"), "{}");
  EXPECT_FALSE(is_offer_answered(*b_, id));
  // The sender's session of this transfer finds no pre-authorisation: it asks.
  const std::string account = a_->identity().current_account_id()->text();
  const std::string hint = a_->offers().pending.with(
      [&](const offers::PendingSends& t) { return offers::find_pending_send(t, id)->session_hint; });
  auto host = nearby::core_nearby_host(b_);
  EXPECT_FALSE(host->friend_gate(account, hint).transfer_accepted);
  EXPECT_FALSE(offer_account_recently_accepted(*b_, account));
  // The user may answer again; then the transfer's session skips consent.
  ASSERT_TRUE(respond_to_offer(*b_, id, true));
  EXPECT_TRUE(host->friend_gate(account, hint).transfer_accepted);
  EXPECT_TRUE(offer_account_recently_accepted(*b_, account));
}

TEST_F(OfferNet, PostAcceptRetriesTwiceAfterItsBackOffsAndEndsByWhatTheLastAttemptSaid) {
  struct Case {
    const char* name;
    QvError error;
    std::size_t attempts;
    TransferStatus::Kind row;
    std::size_t fallbacks;
  };
  const std::vector<Case> cases = {
      {"a passing failure", {ErrorKind::Transport, "lan control dial timed out"}, 3, TransferStatus::Kind::Failed, 1},
      {"the peer declined", {ErrorKind::Transport, "the transfer was declined: Peer"}, 1, TransferStatus::Kind::Declined, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(sent_mu_);
      sent_.clear();
      send_error_ = c.error;
    }
    // An offer to the account: its expiry offers no mailbox of its own.
    const std::string id = offer(std::nullopt);
    ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
    ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
    if (c.attempts > 1) {
      // 5 s, then 15 s on the clock between the attempts. Something sleeps
      // until each pause's end before the clock moves (the ladder's pause, or
      // another bound armed at the same time, such as the offer's push).
      std::uint64_t from = clock_.mono_ms();
      ASSERT_TRUE(clock_.wait_for_sleeper(from + 5'000));
      ASSERT_TRUE(advance_until([&] { return attempts() == 2; }, 250));
      EXPECT_GE(clock_.mono_ms() - from, 5'000u);
      EXPECT_LT(clock_.mono_ms() - from, 6'000u);
      from = clock_.mono_ms();
      ASSERT_TRUE(clock_.wait_for_sleeper(from + 15'000));
      ASSERT_TRUE(advance_until([&] { return attempts() == 3; }, 1'000));
      EXPECT_GE(clock_.mono_ms() - from, 15'000u);
      EXPECT_LT(clock_.mono_ms() - from, 17'000u);
    }
    ASSERT_TRUE(eventually([&] {
      auto row = find_history_record(*a_, id);
      return row && row->status.kind == c.row;
    }));
    const auto ladder_ended = [&] {
      return a_->offers().book->runs.with([](const std::set<std::string>& r) { return r.empty(); });
    };
    ASSERT_TRUE(eventually(ladder_ended));
    EXPECT_TRUE(eventually([&] { return a_seen_->count("fallback " + id) == c.fallbacks; }));
    EXPECT_EQ(attempts(), c.attempts);
    // A second accept does not run the ladder again.
    ASSERT_TRUE(post_accept_begin(*a_, id, false, false));
    if (c.fallbacks == 1) {
      // A retry that fails again sends no second mailbox notice.
      ASSERT_TRUE(retry_offer_send(*a_, id));
      ASSERT_TRUE(eventually([&] { return attempts() == c.attempts + 1; }));
      ASSERT_TRUE(advance_until([&] { return attempts() == c.attempts + 3; }, 1'000));
      ASSERT_TRUE(eventually(ladder_ended));
      EXPECT_EQ(a_seen_->count("fallback " + id), 1u);
    }
    EXPECT_EQ(attempts(), c.fallbacks == 1 ? c.attempts + 3 : c.attempts);
  }
}

TEST_F(OfferNet, AStuckAttemptIsAbandonedAfterThirtySecondsAndOneWithItsSessionOpenAtTheCeiling) {
  // Shared with the attempts' workers, which an abandoned attempt leaves running.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> started{0};
    void release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  a_->offers().book->send_attempt.with([gate](offers::OfferSendAttempt& seam) {
    seam = [gate](CoreSession&, const offers::OfferSendJob&, const std::shared_ptr<sessions::SendListener>& l) -> Status {
      // From the third on, an attempt has its session open and sends a little.
      if (gate->started.fetch_add(1) >= 2) l->on_bytes_sent(std::string(32, 'e'), "file", 1);
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->released; });
      return fail(ErrorKind::Transport, "released");
    };
  });
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { gate->release(); }
  } release_at_end{gate};
  auto& started = gate->started;

  const std::string stuck = offer(std::nullopt);
  std::uint64_t from = clock_.mono_ms();
  ASSERT_TRUE(post_accept_begin(*a_, stuck, false, false));
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  // The attempt's first 30 s slice is armed before the clock moves.
  ASSERT_TRUE(clock_.wait_for_sleeper(from + 30'000));
  ASSERT_TRUE(advance_until([&] { return started.load() == 2; }, 1'000, 60));
  // 30 s without progress, then the 5 s pause.
  EXPECT_GE(clock_.mono_ms() - from, 35'000u);
  EXPECT_LT(clock_.mono_ms() - from, 38'000u);

  const std::string sending = offer(std::nullopt);
  // The first offer's ladder goes on with its own attempts meanwhile.
  from = clock_.mono_ms();
  ASSERT_TRUE(post_accept_begin(*a_, sending, false, false));
  // Its first slice ends with that of the first offer's new attempt, started
  // at this same time.
  ASSERT_TRUE(clock_.wait_for_sleepers(from + 30'000, 2));
  ASSERT_TRUE(advance_until([&] {
    auto row = find_history_record(*a_, sending);
    return row && row->status.kind == TransferStatus::Kind::Failed;
  }, 2'000, 80));
  EXPECT_GE(clock_.mono_ms() - from, 120'000u);
  EXPECT_LT(clock_.mono_ms() - from, 126'000u);
  EXPECT_EQ(find_history_record(*a_, sending)->failure_reason.value_or("").find("absolute ceiling") != std::string::npos, true)
      << find_history_record(*a_, sending)->failure_reason.value_or("");

  // The first offer's ladder waits on this clock for its next bound and holds
  // the core meanwhile: let its attempts go and run it to its end, or the
  // core's close would wait on a clock nobody steps any more.
  gate->release();
  ASSERT_TRUE(advance_until([&] {
    auto row = find_history_record(*a_, stuck);
    return row && row->status.kind == TransferStatus::Kind::Failed;
  }, 2'000, 120));
}

// A sibling that takes the connection and never answers holds the push's
// exchange until its bound on the core's clock: the core's close must end that
// wait rather than wait for a bound nobody steps any more.
TEST_F(OfferNet, ClosingTheCoreEndsAnOfferPushThePeerNeverAnswers) {
  SilentListener hang;
  note_address(*a_, *b_, hang.port());
  offer(std::nullopt);
  ASSERT_TRUE(eventually([&] { return hang.called(); }));
  auto closed = std::async(std::launch::async, [&] { a_.reset(); });
  const auto ready = [&] { return closed.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  const bool ended = eventually(ready);
  // Should it wait, the push's bound releases it so the run goes on.
  while (!ready()) {
    clock_.advance(1'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "the close waited for the push's bound";
}

TEST_F(OfferNet, AServerlessOfferReachesTheSiblingOverTheLanLine) {
  // B listens on the LAN; A has its control address on record and no server.
  auto receiver = b_listens_on_the_lan();
  ASSERT_TRUE(receiver);
  a_->signal_url_slot().with([](std::optional<std::string>& u) { u = "wss://127.0.0.1:1/ws"; });

  const std::string id = offer(std::nullopt);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(a_seen_->lines(), std::vector<std::string>{"status " + id + " pending"});
  EXPECT_FALSE(a_->offers().book->poll_tasks.with([&](const CappedOrderedMap<JoinHandle>& p) { return p.contains(id); }));
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming " + id + " notes.txt") == 1; })) << ::testing::PrintToString(b_seen_->lines());
  sessions::stop_receiver(receiver);  // before the sessions go
}

TEST_F(OfferNet, TheRelayLaneCarriesTheOfferAndTheAnswerTheServerRefused) {
  // Neither device has the other's LAN address; both reach the signalling
  // server, and their receivers serve what it relays.
  ASSERT_TRUE(session_set_download_dir(*a_, dirs_.path() / "downloads"));
  auto ra = receiver_of(*a_);
  auto rb = receiver_of(*b_);
  ASSERT_TRUE(ra && rb);
  ASSERT_TRUE(signal_client_or_connect(*a_));
  ASSERT_TRUE(signal_client_or_connect(*b_));
  b_online();
  const std::string id = offer(std::nullopt);
  // B hears of it before any beat of its own.
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming " + id + " notes.txt") == 1; }))
      << ::testing::PrintToString(b_seen_->lines());
  ASSERT_TRUE(server_->inject({{"method", "POST"}, {"path", "/api/v1/transfer/offers/" + id + "/respond"},
                               {"status", 503}, {"times", 1}}));
  ASSERT_FALSE(respond_to_offer(*b_, id, true));
  // The answer the server did not take reaches the sender over the relay.
  ASSERT_TRUE(eventually([&] { return a_seen_->count("status " + id + " accepted") == 1; }))
      << ::testing::PrintToString(a_seen_->lines());
  EXPECT_EQ(accept_device_of_offer(*a_, id), device_of(*b_));
  sessions::stop_receiver(ra);
  sessions::stop_receiver(rb);
}

TEST_F(OfferNet, AWakeIsOneSignedPostOfItsKind) {
  push_wake(*a_, "clipboard");
  ASSERT_TRUE(eventually([&] {
    auto listed = server_->get_json("/_test/offers");
    return listed && listed->value("wakes", nlohmann::json::array()).size() == 1;
  }));
  const auto wake = server_->get_json("/_test/offers")->at("wakes").at(0);
  EXPECT_EQ(wake.value("kind", ""), "clipboard");
  EXPECT_EQ(wake.value("device", ""), device_of(*a_));
  // Without a server nothing is sent.
  a_->signal_url_slot().with([](std::optional<std::string>& u) { u.reset(); });
  push_wake(*a_, "clipboard");
  const auto lines = server_->request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /api/v1/push/wake"), 1);
}

}  // namespace offer_net_test_detail
}  // namespace qv::session
