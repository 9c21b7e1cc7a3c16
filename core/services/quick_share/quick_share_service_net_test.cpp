// The quick-share window over the LAN: cards, words on both screens, expiry,
// the radio, refusals and how sessions end.
#include "core/services/quick_share/quick_share_lan_fixture_internal.h"
#include "testing/completes_on_cancel.h"

namespace qv::quick_share {
namespace detail_quick_share_service_net_test {

TEST_F(QuickShareLan, TheSecondShowAnswersTheSameCardUntilAHandshakeSpendsIt) {
  auto card = a.quick->show();
  ASSERT_TRUE(card) << card.error().text;
  EXPECT_TRUE(card->payload.find("&a=127.0.0.1%3A") != std::string::npos) << card->payload;
  clock.advance(10'000);
  auto again = a.quick->show();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload, card->payload);
  EXPECT_EQ(again->numeric_code, card->numeric_code);
  EXPECT_EQ(again->expires_at_ms, card->expires_at_ms);
  ASSERT_TRUE(offload([&] { return b.quick->begin_from_scan(card->payload); }).get());
  ASSERT_TRUE(eventually([&] { return words_on(a); }));
  auto next = a.quick->show();
  ASSERT_TRUE(next);
  EXPECT_NE(next->payload, card->payload);
}

// However the card reaches the other device, by its QR or by its digits:
// both screens show the same six words, and neither side holds a session
// before both users confirm them.
struct QuickShareLanReach : QuickShareLan, ::testing::WithParamInterface<bool> {};

TEST_P(QuickShareLanReach, BothScreensShowTheSameWordsAndOnlyBothConfirmsMakeTheSession) {
  const bool typed = GetParam();
  auto card = a.quick->show();
  ASSERT_TRUE(card) << card.error().text;
  ASSERT_TRUE(eventually([&] { return beacon_on_air(); }));
  auto pid = offload([&] { return typed ? b.quick->begin_from_code(card->numeric_code) : b.quick->begin_from_scan(card->payload); }).get();
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_TRUE(eventually([&] { return words_on(a) && words_on(b); }));
  EXPECT_EQ(words_of(a), words_of(b));
  EXPECT_EQ(words_of(a).size(), 6u);
  auto one = offload([&] { return b.quick->confirm_sas(words_of(b)); }).get();
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_FALSE(a.holds(b) || b.holds(a));  // one user's yes makes nothing
  ASSERT_TRUE(offload([&] { return a.quick->confirm_sas(words_of(a)); }).get());
  ASSERT_TRUE(eventually([&] { return a.holds(b) && b.holds(a); }));
  EXPECT_EQ(a.quick->lookup_quick_share_record(b.id())->pairing.pairing_key,
            b.quick->lookup_quick_share_record(a.id())->pairing.pairing_key);
  // Each side is told once; the notice follows the record on its own thread.
  ASSERT_TRUE(eventually([&] {
    return a.heard->read([](Heard& h) { return !h.established.empty(); }) &&
           b.heard->read([](Heard& h) { return !h.established.empty(); });
  }));
  EXPECT_TRUE(a.heard->read([](Heard& h) { return h.established.size() == 1; }));
  EXPECT_TRUE(b.heard->read([](Heard& h) { return h.established.size() == 1; }));
  EXPECT_FALSE(a.state->has_pairing_record(b.id()));  // nothing of a quick share is stored
  EXPECT_TRUE(a.state->is_quick_share_peer(b.id()));   // the BLE link spares its link
}

INSTANTIATE_TEST_SUITE_P(ScannedOrTyped, QuickShareLanReach, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Typed" : "Scanned"; });

// A stream whose read that ends a quick-code answer line holds it until a
// cancel reaches it, then completes with it all the same: the answer that
// lands in the very turn its bound runs out. Each one held is counted.
class AnswerAtTheBound final : public ports::RawStream {
 public:
  AnswerAtTheBound(std::unique_ptr<ports::RawStream> inner, std::shared_ptr<std::atomic<int>> held)
      : inner_(std::move(inner)), held_(std::move(held)) {}
  boost::asio::awaitable<ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto n = co_await inner_->read_some(into);
    line_.append(reinterpret_cast<const char*>(into.data()), n ? *n : 0);
    const auto end = line_.find('\n');
    if (end == std::string::npos) co_return n;
    const bool answer = line_.substr(0, end).find(wires::quick_code::kQuickCodeOfferType) != std::string::npos;
    line_.erase(0, end + 1);
    if (!answer) co_return n;
    ++*held_;
    co_return co_await ::qv::testing::completes_on_cancel(std::move(n));
  }
  boost::asio::awaitable<ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    return inner_->write_some(from);
  }
  boost::asio::awaitable<ports::IoStatus> flush() override { return inner_->flush(); }
  boost::asio::awaitable<ports::IoStatus> shutdown_send() override { return inner_->shutdown_send(); }
  boost::asio::any_io_executor executor() const override { return inner_->executor(); }

 private:
  std::unique_ptr<ports::RawStream> inner_;
  std::shared_ptr<std::atomic<int>> held_;
  std::string line_;  // what came since the last line end
};

// The card's answer to typed digits that completes as the answer's bound
// runs out is read, not dropped with the bound: the first answer is the one
// the typing device goes on with, with no second ask at the next beacon.
TEST_F(QuickShareLan, ATypedCodesAnswerThatLandsAsItsBoundEndsIsRead) {
  auto card = a.quick->show();
  ASSERT_TRUE(card) << card.error().text;
  ASSERT_TRUE(eventually([&] { return beacon_on_air(); }));
  auto held = std::make_shared<std::atomic<int>>(0);
  b.wrap_dial = [held](std::unique_ptr<ports::RawStream> s) -> std::unique_ptr<ports::RawStream> {
    return std::make_unique<AnswerAtTheBound>(std::move(s), held);
  };
  auto pid = offload([&] { return b.quick->begin_from_code(card->numeric_code); });
  // Each held answer is let go by its bound; a lost one sends the typing
  // device back to the beacon until the code's own deadline ends it.
  for (int stepped = 0; pid.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++stepped) {
    ASSERT_TRUE(eventually([&] {
      return held->load() > stepped || pid.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    if (held->load() > stepped) clock.advance(static_cast<std::uint64_t>(b.quick->timings().answer.count()));
  }
  auto started = pid.get();
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(held->load(), 1);
  EXPECT_TRUE(eventually([&] { return words_on(a) && words_on(b); }));
}

TEST_F(QuickShareLan, OtherWordsOnOneSideCloseTheWindow) {
  auto card = a.quick->show();
  ASSERT_TRUE(card);
  ASSERT_TRUE(eventually([&] { return beacon_on_air(); }));
  auto started = offload([&] { return b.quick->begin_from_code(card->numeric_code); }).get();
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(eventually([&] { return b.heard->read([](Heard& h) { return h.words.size() == 1; }); }));
  auto words = b.heard->read([](Heard& h) { return h.words[0]; });
  words[5] = words[5] == "zoo" ? "abandon" : "zoo";
  auto r = offload([&] { return b.quick->confirm_sas(words); }).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QvError(ErrorKind::VerificationFailed, "quick-share SAS: those words do not match — the window is closed"));
  ASSERT_TRUE(eventually([&] { return a.heard->read([](Heard& h) { return !h.failed_texts.empty(); }); }));
  EXPECT_EQ(a.heard->read([](Heard& h) { return h.failed_texts[0]; }),
            "quick share: the other device reported the words did not match");
  EXPECT_FALSE(a.holds(b) || b.holds(a));
  EXPECT_TRUE(b.heard->read([](Heard& h) { return h.failed_texts.empty(); }));  // its confirm told it
}

TEST_F(QuickShareLan, OtherWordsOnTheShowerAreReportedToTheTypingDevice) {
  auto card = a.quick->show();
  ASSERT_TRUE(card);
  ASSERT_TRUE(eventually([&] { return beacon_on_air(); }));
  auto started = offload([&] { return b.quick->begin_from_code(card->numeric_code); }).get();
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(eventually([&] { return a.heard->read([](Heard& h) { return h.words.size() == 1; }); }));
  auto words = a.heard->read([](Heard& h) { return h.words[0]; });
  words[0] = words[0] == "zoo" ? "abandon" : "zoo";
  ASSERT_FALSE(offload([&] { return a.quick->confirm_sas(words); }).get());
  ASSERT_TRUE(eventually([&] { return b.heard->read([](Heard& h) { return !h.failed_texts.empty(); }); }));
  EXPECT_EQ(b.heard->read([](Heard& h) { return h.failed_texts[0]; }),
            "quick share: the other device reported the words did not match");
}

TEST_F(QuickShareLanThree, TwoComparesWaitingOnTheShowerRefuseItsConfirm) {
  std::string shown_by_a;
  for (Device* typing : {&b, &c}) {
    auto card = a.quick->show();
    ASSERT_TRUE(card) << card.error().text;
    EXPECT_NE(card->numeric_code, shown_by_a);  // the first window was spent by its handshake
    shown_by_a = card->numeric_code;
    ASSERT_TRUE(eventually([&] { return beacon_of_on_air(card->numeric_code); }));
    auto pid = offload([&] { return typing->quick->begin_from_code(card->numeric_code); }).get();
    ASSERT_TRUE(pid) << pid.error().text;
    ASSERT_TRUE(eventually([&] { return typing->heard->read([](Heard& h) { return h.words.size() == 1; }); }));
  }
  ASSERT_TRUE(eventually([&] { return a.heard->read([](Heard& h) { return h.words.size() == 2; }); }));
  const auto words = a.heard->read([](Heard& h) { return h.words[0]; });
  auto r = offload([&] { return a.quick->confirm_sas(words); }).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol,
                               "quick-share SAS: two windows are waiting for a confirm — cancel and ask for a fresh code"))
      << r.error().text;
  EXPECT_FALSE(a.holds(b) || a.holds(c));
}

TEST_F(QuickShareLan, TypedCodeRefusalsRunOutInVirtualTime) {
  // Nobody shows these digits: the 20 s deadline passes on the stepped clock.
  auto none = offload([&] { return b.quick->begin_from_code("123456"); }).get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), QvError(ErrorKind::Transport,
                                  "no device answered that quick-share code — check the digits, and that the other "
                                  "device is still showing them on the same network or in Bluetooth range"));
  // A shower of another card answers only its own digits: its beacon is not
  // the token these digits give, so nobody answers either.
  auto card = a.quick->show();
  ASSERT_TRUE(card);
  ASSERT_TRUE(eventually([&] { return beacon_on_air(); }));
  const std::string other = card->numeric_code == "000000" ? "000001" : "000000";
  auto wrong = offload([&] { return b.quick->begin_from_code(other); }).get();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::Transport);
  for (const char* bad : {"12345", "1234567", "12 345", "\xD9\xA1\xD9\xA2\xD9\xA3"}) {
    auto r = b.quick->begin_from_code(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, "quick-share code must be 6 digits"));
  }
}

TEST_F(QuickShareLan, ACardIsAcceptedUntilAMinutePastItsExpiry) {
  const auto armed_at = clock.unix_ms();
  auto card = a.quick->show();
  ASSERT_TRUE(card);
  auto qr = *nearby::read_quick_share_qr(card->payload);
  // The card's own expiry and the one its payload carries are one instant.
  EXPECT_EQ(qr.expiry, armed_at + 180'000);
  EXPECT_EQ(qr.expiry, card->expires_at_ms);
  clock.advance(180'000 + 60'000);
  auto late = b.quick->run_code(qr, false, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), QvError(ErrorKind::InvalidArgument, "quick-share QR has expired — ask for a fresh code"));
  qr.expiry += 1'000;  // 59 s past its exp
  EXPECT_TRUE(b.quick->run_code(qr, false, std::nullopt));
}

TEST_F(QuickShareLan, TheKeeperDisarmsTheWindowAtItsFirstCycleAfterThreeMinutes) {
  auto card = a.quick->show();
  ASSERT_TRUE(card);
  const auto start = clock.mono_ms();
  // Step the keeper's 2 s cycles up to just before the deadline.
  for (std::uint64_t t = 2'000; t < 180'000; t += 2'000) {
    ASSERT_TRUE(clock.wait_for_sleeper(start + t));
    clock.advance(2'000);
  }
  ASSERT_TRUE(a.quick->armed_window());
  EXPECT_TRUE(a.heard->read([](Heard& h) { return h.disarmed.empty(); }));
  ASSERT_TRUE(clock.wait_for_sleeper(start + 180'000));
  clock.advance(2'000);
  ASSERT_TRUE(eventually([&] {
    return a.heard->read([](Heard& h) { return h.disarmed == std::vector{pairing::QuickShareDisarmReason::Expired}; });
  }));
  // The beacon's next wake finds it stopped: it leaves the air for good.
  for (int cycle = 0; cycle < 3 && beacon_on_air(); ++cycle) {
    clock.advance(2'000);
    (void)eventually([&] { return !beacon_on_air(); });
  }
  EXPECT_FALSE(beacon_on_air());
  auto next = a.quick->show();
  ASSERT_TRUE(next);
  EXPECT_NE(next->numeric_code + next->payload, card->numeric_code + card->payload);
}

TEST_F(QuickShareLan, WithoutALanTheWindowLivesOnTheRadioAndComesBackWithIt) {
  a.lan = false;
  a.ble->carries = true;
  auto card = a.quick->show();
  ASSERT_TRUE(card) << card.error().text;
  EXPECT_EQ(card->payload.find("&a="), std::string::npos);
  EXPECT_EQ(a.ble->advertised, 1);
  const auto start = clock.mono_ms();
  a.ble->carries = false;  // the radio goes away
  ASSERT_TRUE(clock.wait_for_sleeper(start + 2'000));
  clock.advance(2'000);
  ASSERT_TRUE(eventually([&] {
    return a.heard->read([](Heard& h) { return h.disarmed == std::vector{pairing::QuickShareDisarmReason::RadioLost}; });
  }));
  EXPECT_FALSE(a.quick->armed_window());
  a.ble->carries = true;  // and comes back before the deadline
  ASSERT_TRUE(clock.wait_for_sleeper(start + 4'000));
  clock.advance(2'000);
  ASSERT_TRUE(eventually([&] { return a.quick->armed_window().has_value(); }));
  EXPECT_EQ(a.quick->armed_window()->card.payload, card->payload);
  EXPECT_EQ(a.ble->advertised, 2);
}

TEST_F(QuickShareLan, WithoutALanARadioThatCannotAdvertiseRefusesTheCard) {
  a.lan = false;
  a.ble->carries = true;
  a.ble->up = false;
  auto stuck = a.quick->show();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind, ErrorKind::BluetoothAdvertiserStuck);
  EXPECT_TRUE(stuck.error().text.starts_with("this device has no reachable LAN address, and Bluetooth is on and visible"));
  a.ble->up = true;
  a.ble->refuse = true;
  auto refused = a.quick->show();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "advertiser refused");
  EXPECT_FALSE(a.quick->armed_window());  // the window went down again
}

TEST_F(QuickShareLan, ANewCardSparesASessionWhoseTransferRunsAndEndsTheOthers) {
  ASSERT_NO_FATAL_FAILURE(share_by_scan());
  a.transfer_running->store(true);
  ASSERT_TRUE(a.quick->show());
  EXPECT_TRUE(a.holds(b));
  a.transfer_running->store(false);
  a.quick->stop();
  ASSERT_TRUE(a.quick->show());
  EXPECT_FALSE(a.holds(b));
  EXPECT_TRUE(a.heard->read([](Heard& h) { return h.ended == std::vector{pairing::QuickShareEndReason::LocalEnd}; }));
}

TEST_F(QuickShareLan, ShowAndConfirmRefusals) {
  a.lan = false;
  auto none = a.quick->show();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), QvError(ErrorKind::NoRadioAvailable,
                                  "this device has no reachable LAN address and no BLE rendezvous — connect to "
                                  "Wi-Fi, or turn Bluetooth on and make this device visible"));
  auto five = a.quick->confirm_sas({"a", "b", "c", "d", "e"});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error(), QvError(ErrorKind::InvalidArgument, "quick-share SAS: expected 6 words, got 5"));
  auto idle = a.quick->confirm_sas({"a", "b", "c", "d", "e", "f"});
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), QvError(ErrorKind::Protocol, "quick-share SAS: no armed window is waiting for a confirm"));
  a.quick->stop();     // nothing armed: nothing happens
  a.quick->end_all();  // nothing held: nothing happens
}

TEST_F(QuickShareLan, EndingAllSessionsReportsEachPeerOnceAndAPeersEndReleasesItsRecord) {
  ASSERT_NO_FATAL_FAILURE(share_by_scan());
  // A transfer of each session left its direct Wi-Fi group with the session.
  sm::PeerWifiLinkTable table;
  peer_wifi::PeerWifiEnv env;
  env.table = &table;
  auto a_group = std::make_shared<peer_wifi::GroupHold>(nullptr, sm::PeerWifiLinkKey{b.id(), 1, sm::PeerWifiLane::Host},
                                                        peer_wifi::FormedLink{"192.168.49.1"}, nullptr, env);
  auto b_group = std::make_shared<peer_wifi::GroupHold>(nullptr, sm::PeerWifiLinkKey{a.id(), 1, sm::PeerWifiLane::Join},
                                                        peer_wifi::FormedLink{"192.168.49.2"}, nullptr, env);
  a.quick->held_groups().hold(b.id(), a_group);
  b.quick->held_groups().hold(a.id(), b_group);
  offload([&] { a.quick->end_all(); }).get();
  EXPECT_TRUE(a_group->released());
  EXPECT_FALSE(b_group->released());
  EXPECT_FALSE(a.holds(b));
  EXPECT_TRUE(a.quick->records().recently_ended(b.id()));
  EXPECT_TRUE(a.heard->read([](Heard& h) { return h.ended == std::vector{pairing::QuickShareEndReason::LocalEnd}; }));
  b.quick->on_peer_end(a.id());
  b.quick->on_peer_end(a.id());  // a second end finds nothing
  EXPECT_TRUE(b_group->released());
  EXPECT_FALSE(b.holds(a));
  EXPECT_TRUE(b.heard->read([](Heard& h) { return h.ended == std::vector{pairing::QuickShareEndReason::PeerEnd}; }));
}

}  // namespace detail_quick_share_service_net_test
}  // namespace qv::quick_share
