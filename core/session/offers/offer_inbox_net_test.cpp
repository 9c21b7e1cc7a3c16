// The offer inbox alone, on the two devices of the offer tests: offers sealed
// to A's account fed to A directly, what is surfaced, answered by itself,
// redirected, bounded and retracted.
#include "core/session/offers/offer_net_fixture_internal.h"

namespace qv::session {
namespace offer_net_test_detail {

// The inbox alone, fed on A directly with offers sealed to its account.
class OfferInbox : public OfferNet {
 protected:
  crypto::Bytes sealed(const offers::OfferPlaintext& p) {
    auto material = identity::keystore_identity_material(a_->keystore()).value();
    return offers::seal_offer_payload(material.account_public, offers::encode_offer_plaintext(p).value()).value();
  }
  offers::OfferPlaintext plain() {
    offers::OfferPlaintext p;
    p.files = {{"a.txt", 3}};
    p.sender_device_id = device_of(*b_);
    p.session_hint = std::string(32, 'c');
    return p;
  }
  void feed(const std::string& id, const crypto::Bytes& blob, std::string from = "") {
    if (from.empty()) from = a_->identity().current_account_id()->text();
    open_sealed_offers(*a_, PendingOfferItem{id, from, blob, -5}, true, true);
  }
  // A friend of A's, as its contact store holds one.
  void friend_with(const std::string& account, bool auto_accept) {
    friends::SyncedContact c;
    c.account_id = account;
    c.level = ContactLevel::Friend;
    c.auto_accept = auto_accept;
    a_->friends().contacts.with([&](friends::ContactStore& s) {
      s.fields[friends::contact_key(account)] = VersionedJsonField{friends::contact_to_sync_value(c), 1, 1, "w"};
    });
  }
  // An answer recorded as a first answer records it, without its legs.
  bool record_test_answer(const std::string& id) {
    return a_->offers().answered.with([&](offers::AnsweredOffers& a) {
      a.insert(id, offers::AnsweredOffer{true, offers::AnswerPhase::PendingServer});
      return true;
    });
  }
};


TEST_F(OfferInbox, WhatIsNeverSurfacedAndWhatIsTriedAgain) {
  const std::string self = device_of(*a_);
  // 47 bytes: undecryptable and never examined again.
  feed("short", crypto::Bytes(47, 0));
  feed("short", sealed(plain()));
  // Another device's offer is not surfaced here, nor marked seen.
  auto other = plain();
  other.target_device = std::string(64, 'e');
  feed("elsewhere", sealed(other));
  auto mine = plain();
  mine.target_device = self;
  feed("elsewhere", sealed(mine));
  // A bad group id drops the group, not the offer.
  auto grouped = plain();
  grouped.group = offers::GroupTag{std::string(15, 'a'), "g"};
  feed("grouped", sealed(grouped));
  // A blocked sender's offer is dropped before it is opened.
  const std::string blocked(64, 'b');
  friends::SyncedContact c;
  c.account_id = blocked;
  c.level = ContactLevel::Blocked;
  a_->friends().contacts.with([&](friends::ContactStore& s) {
    s.fields[friends::contact_key(blocked)] = VersionedJsonField{friends::contact_to_sync_value(c), 1, 1, "w"};
  });
  feed("blocked", sealed(plain()), blocked);
  EXPECT_EQ(a_seen_->lines(), (std::vector<std::string>{"incoming elsewhere a.txt", "incoming grouped a.txt"}));
}

TEST_F(OfferInbox, AFriendWithAutoAcceptAndAFreshGraphIsAnsweredByItself) {
  ASSERT_TRUE(session_set_download_dir(*a_, dirs_.path() / "downloads"));
  const std::string asks(64, '1'), trusted(64, '2');
  friend_with(asks, false);
  friend_with(trusted, true);
  a_->account_live_times().last_friend_reconcile_secs.store(static_cast<std::int64_t>(clock_.unix_ms() / 1000));
  const auto responds = [&](const std::string& id) {
    const auto lines = server_->request_lines();
    return std::count(lines.begin(), lines.end(), "POST /api/v1/transfer/offers/" + id + "/respond");
  };
  feed("waits", sealed(plain()), asks);
  feed("by-itself", sealed(plain()), trusted);
  ASSERT_TRUE(eventually([&] { return responds("by-itself") == 1; }));
  EXPECT_EQ(responds("waits"), 0);
  EXPECT_EQ(a_seen_->count_prefix("incoming "), 2u);
  // The server knows neither offer: the automatic answer is undone, as any failed answer.
  EXPECT_TRUE(eventually([&] { return a_->offers().book->auto_accept_in_flight.load() == 0; }));
  EXPECT_FALSE(is_offer_answered(*a_, "by-itself"));
}

TEST_F(OfferInbox, ARedirectHandsTheRetainedOfferToTheSiblingAndIsRefusedElsewhere) {
  const std::string sibling = device_of(*b_);
  const auto redirect = [&](const std::string& id, bool accept, const std::string& to) -> std::string {
    auto r = respond_to_offer(*a_, id, accept, to);
    return r ? "ok" : r.error().text;
  };
  feed("held", sealed(plain()));
  feed("answered", sealed(plain()));
  ASSERT_TRUE(record_test_answer("answered"));
  struct Case {
    const char* name;
    std::string id;
    bool accept;
    std::string to;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a decline", "held", false, sibling, "a declined offer cannot be redirected to another device"},
      {"answered here", "answered", true, sibling, "offer answered was already answered on this device"},
      {"an unknown device", "held", true, std::string(64, 'e'),
       "redirect destination " + std::string(64, 'e') + " is not another device of this account"},
      {"no destination", "held", true, "", "redirect destination  is not another device of this account"},
      {"never surfaced", "unknown", true, sibling, "no retained offer unknown to redirect"},
      {"no way to the sibling", "held", true, sibling,
       "redirect to " + sibling + " failed: transport error: offer LAN rung would not dial: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(redirect(c.id, c.accept, c.to).starts_with(c.text)) << redirect(c.id, c.accept, c.to);
  }
  EXPECT_FALSE(is_offer_answered(*a_, "held"));
  // This device's own id is a plain local answer, not a redirect: the server
  // leg runs (and the test server knows no such offer).
  EXPECT_TRUE(redirect("held", false, device_of(*a_)).starts_with("offer not found")) << redirect("held", false, device_of(*a_));
}

TEST_F(OfferInbox, ARedirectedOfferSurfacesOnTheSiblingAsDelegated) {
  auto receiver = b_listens_on_the_lan();
  ASSERT_TRUE(receiver);

  auto targeted = plain();
  targeted.target_device = device_of(*a_);
  feed("moved", sealed(targeted));
  ASSERT_TRUE(respond_to_offer(*a_, "moved", true, device_of(*b_)));
  EXPECT_EQ(file_text(*a_, "answered_offers.json"), R"({"moved":{"accept":true,"phase":"PendingServer"}})");
  // B surfaces it although it targets A: a sibling delegated it.
  ASSERT_TRUE(eventually([&] { return b_seen_->count("incoming moved a.txt") == 1; })) << ::testing::PrintToString(b_seen_->lines());
  sessions::stop_receiver(receiver);
}

TEST_F(OfferInbox, EachAnswerLegIsBoundedOnTheClock) {
  ASSERT_TRUE(session_set_download_dir(*a_, dirs_.path() / "downloads"));
  feed("slow", sealed(plain()));
  struct Case {
    const char* name;
    std::function<void(std::uint16_t hang_port)> arrange;
    std::optional<std::string> to;
    std::uint64_t bound_ms;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the server leg",
       [&](std::uint16_t port) {
         a_->signal_url_slot().with([&](std::optional<std::string>& u) { u = "wss://127.0.0.1:" + std::to_string(port) + "/ws"; });
       },
       std::nullopt, 20'000, "offer respond timed out"},
      // Shorter than the key exchange's own give-up on a silent line (6 s).
      {"the redirect",
       [&](std::uint16_t port) {
         note_address(*a_, *b_, port);
         a_->offers().book->timings.with([](offers::OfferTimings& t) { t.redirect_timeout_ms = 2'000; });
       },
       device_of(*b_), 2'000,
       "redirect to " + device_of(*b_) + " failed: transport error: post-accept send attempt timed out after 2s with no "
       "progress; the offer is still pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener hang;
    c.arrange(hang.port());
    auto answer = std::async(std::launch::async, [&] { return respond_to_offer(*a_, "slow", true, c.to); });
    // Its bound is fixed once the leg calls out.
    ASSERT_TRUE(eventually([&] { return hang.called(); }));
    const auto ready = [&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
    // At 80 % of its bound the answer still waits; by its bound it has ended.
    EXPECT_FALSE(advance_until(ready, c.bound_ms / 10, 8));
    // The rest of the way to the bound; the leg then ends however slowly
    // a loaded machine wakes it.
    clock_.advance(c.bound_ms / 10 * 2);
    ASSERT_TRUE(eventually(ready));
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_FALSE(is_offer_answered(*a_, "slow"));
    EXPECT_EQ(file_text(*a_, "answered_offers.json"), "{}");
  }
}

TEST_F(OfferInbox, AStuckAutomaticAnswerGivesItsSlotBackAfterThirtySeconds) {
  SilentListener hang;
  a_->signal_url_slot().with([&](std::optional<std::string>& u) { u = "wss://127.0.0.1:" + std::to_string(hang.port()) + "/ws"; });
  // The server leg alone would wait longer than the watcher.
  a_->offers().book->timings.with([](offers::OfferTimings& t) { t.respond_timeout_ms = 600'000; });
  ASSERT_TRUE(session_set_download_dir(*a_, dirs_.path() / "downloads"));
  const std::string trusted(64, '2');
  friend_with(trusted, true);
  a_->account_live_times().last_friend_reconcile_secs.store(static_cast<std::int64_t>(clock_.unix_ms() / 1000));
  feed("stuck", sealed(plain()), trusted);
  auto& in_flight = a_->offers().book->auto_accept_in_flight;
  EXPECT_EQ(in_flight.load(), 1u);
  // The watcher's bound is fixed before the answer calls the server.
  ASSERT_TRUE(eventually([&] { return hang.called(); }));
  const std::uint64_t from = clock_.mono_ms();
  ASSERT_TRUE(advance_until([&] { return in_flight.load() == 0; }, 1'000, 40));
  EXPECT_GE(clock_.mono_ms() - from, 30'000u);
  EXPECT_LT(clock_.mono_ms() - from, 32'000u);
  // The abandoned worker still holds its answer: the offer stays answered
  // until the server leg ends.
  EXPECT_TRUE(is_offer_answered(*a_, "stuck"));
}

TEST_F(OfferInbox, TheServersSettledNoticeRetractsThePromptOnceWithItsReason) {
  ASSERT_TRUE(signal_client_or_connect(*a_));
  const auto settle = [&](const std::string& id, const std::string& status) {
    auto pushed = server_->post_json(
        "/_test/signal/push",
        {{"to", device_of(*a_)}, {"frame", {{"v", 1}, {"t", "offer_settled"}, {"offer_id", id}, {"status", status}}}});
    ASSERT_TRUE(pushed) << pushed.error();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cancelled", "cancelled"}, {"canceled", "cancelled"}, {"expired", "expired"}, {"accepted", "settled"}};
  for (const auto& [status, reason] : cases) {
    SCOPED_TRACE(status);
    const std::string id = "by-" + status;
    feed(id, sealed(plain()));
    settle(id, status);
    ASSERT_TRUE(eventually([&] { return a_seen_->count("dismissed " + id + " " + reason) == 1; }))
        << ::testing::PrintToString(a_seen_->lines());
  }
  // A second notice for a retracted prompt retracts nothing more.
  settle("by-cancelled", "cancelled");
  settle("by-accepted", "accepted");
  feed("marker", sealed(plain()));
  settle("marker", "accepted");
  ASSERT_TRUE(eventually([&] { return a_seen_->count("dismissed marker settled") == 1; }));
  EXPECT_EQ(a_seen_->count_prefix("dismissed by-cancelled"), 1u);
  EXPECT_EQ(a_seen_->count_prefix("dismissed by-accepted"), 1u);
}

TEST_F(OfferInbox, AnExpiredOfferDeliveredAgainAsItsDismissalIsHeardPromptsAgain) {
  const auto blob = sealed(plain());
  bool fed_again = false;
  a_seen_->when_dismissed = [&](std::string_view id, std::string_view reason) {
    if (reason != "expired" || fed_again) return;
    fed_again = true;
    feed(std::string(id), blob);
  };
  feed("again", blob);
  clock_.advance(30'000);
  ASSERT_TRUE(eventually([&] { return a_seen_->count("dismissed again expired") == 1; }));
  // The dismissal is recorded before the delivery it lets in, so this looks
  // again until that delivery has been prompted too.
  EXPECT_TRUE(eventually([&] { return a_seen_->count("incoming again a.txt") == 2; }))
      << ::testing::PrintToString(a_seen_->lines());
}

TEST_F(OfferInbox, AnUnansweredOfferIsPromptedFourTimesAtMost) {
  const auto blob = sealed(plain());
  for (int prompt = 1; prompt <= 5; ++prompt) {
    SCOPED_TRACE(prompt);
    feed("again", blob);
    const std::size_t expected = prompt <= 4 ? static_cast<std::size_t>(prompt) : 4u;
    EXPECT_EQ(a_seen_->count("incoming again a.txt"), expected);
    if (prompt > 4) break;
    clock_.advance(29'000);
    EXPECT_EQ(a_seen_->count_prefix("dismissed again"), static_cast<std::size_t>(prompt - 1));
    clock_.advance(1'000);
    ASSERT_TRUE(eventually([&] { return a_seen_->count("dismissed again expired") == static_cast<std::size_t>(prompt); }));
  }
  // An answered offer is never dismissed.
  feed("answered", blob);
  ASSERT_TRUE(eventually([&] { return a_seen_->count_prefix("incoming answered") == 1; }));
  dismiss_or_reprompt_offer(*a_, "answered", "cancelled");
  dismiss_or_reprompt_offer(*a_, "answered", "cancelled");
  EXPECT_EQ(a_seen_->count("dismissed answered cancelled"), 1u);
}

}  // namespace offer_net_test_detail
}  // namespace qv::session
