#include "core/services/quick_share/quick_share_service.h"

#include <algorithm>
#include <deque>
#include <map>
#include <atomic>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/pairing/pairing_engine.h"
#include "core/services/pairing/pairing_pump.h"
#include "core/services/pairing/pairing_test_support_internal.h"
#include "core/services/quick_share/quick_share_service_internal.h"
#include "core/transports/lan/control_net.h"
#include "core/wires/pairing/pairing_line_codec.h"
#include "core/wires/quick_code/quick_code_message.h"
#include "core/wires/quick_code/quick_share_beacon.h"
#include "core/wires/quick_code/quick_share_code.h"
#include "testing/eventually.h"
#include "testing/recording_pairing_listener.h"
#include "testing/recording_quick_share_listener.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::quick_share {
namespace detail_quick_share_service_net_test {

using ::qv::testing::eventually;
using pairing::QuickShareCard;

// The quick-share port as one shared room: every datagram sent reaches every
// open socket, from 127.0.0.1, and a socket opened later hears the last
// beacon still on the air at once (a beacon repeats every 2 s). A listener
// that hears nothing moves the stepped clock by its timeout, so a wait runs
// out in virtual time.
struct Air {
  std::mutex mu;
  std::vector<std::deque<std::string>*> inboxes;
  std::map<const void*, std::string> on_air;
};

class AirSocket final : public QuickBeaconSocket {
 public:
  AirSocket(Air& air, ::qv::testing::SteppedClock& clock) : air_(air), clock_(clock) {
    std::lock_guard l(air_.mu);
    air_.inboxes.push_back(&inbox_);
    for (const auto& [from, text] : air_.on_air) inbox_.push_back(text);
  }
  ~AirSocket() override {
    std::lock_guard l(air_.mu);
    std::erase(air_.inboxes, &inbox_);
    air_.on_air.erase(this);
  }
  Status send(std::string_view text) override {
    std::lock_guard l(air_.mu);
    air_.on_air[this] = std::string(text);
    for (auto* in : air_.inboxes) if (in != &inbox_) in->emplace_back(text);
    return {};
  }
  Result<std::optional<Heard>> recv(std::uint64_t timeout_ms) override {
    {
      std::lock_guard l(air_.mu);
      if (!inbox_.empty()) {
        Heard h{inbox_.front(), "127.0.0.1"};
        inbox_.pop_front();
        return std::optional<Heard>(std::move(h));
      }
    }
    clock_.advance(timeout_ms);
    return std::optional<Heard>();
  }

 private:
  Air& air_;
  ::qv::testing::SteppedClock& clock_;
  std::deque<std::string> inbox_;
};

using Heard = ::qv::testing::RecordingQuickShareListener;

// A radio whose availability and advertiser the test switches.
struct FakeBle : QuickShareBle {
  std::atomic<bool> carries{false}, up{true}, refuse{false};
  std::atomic<int> advertised{0}, withdrawn{0};
  bool can_carry_code() override { return carries; }
  bool advertising_up() override { return up; }
  Status advertise_token(const nearby::RendezvousToken&) override {
    if (refuse) return fail(ErrorKind::BluetoothAdvertiserStuck, "advertiser refused");
    ++advertised;
    return {};
  }
  void withdraw_token() override { ++withdrawn; }
};

// One device: pairing, quick share and a LAN control listener on 127.0.0.1
// that sorts first lines the way the receiver's router does.
struct Device {
  ::qv::testing::TempDir dir;
  pairing::PairingIdentity identity;
  std::shared_ptr<pairing::LivePairingState> state = std::make_shared<pairing::LivePairingState>();
  std::shared_ptr<pairing::NearbyPairing> pairing;
  std::shared_ptr<QuickShareService> quick;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::shared_ptr<FakeBle> ble = std::make_shared<FakeBle>();
  std::shared_ptr<std::atomic<bool>> transfer_running = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> address;
  std::uint16_t port = 0;
  bool lan = true;

  Device(std::string name, std::shared_ptr<SafeRuntime> rt, TaskList& tasks, ::qv::testing::SteppedClock& clock,
         Air& air, std::uint16_t dial_port = 0)
      : identity(pairing::test_support::make_identity(std::move(name))) {
    state->load_pairing_records(dir.path(), pairing::Key32{7});
    state->set_pairing_listener(std::make_shared<::qv::testing::SafePairingListener>());
    state->set_visibility_hook([] { return true; });
    auto sock = lan::bind_control_listener(rt->executor(), ports::SocketEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    address = ports::socket_addr_of(*(*sock)->local_addr()).to_string();
    port = ports::socket_addr_of(*(*sock)->local_addr()).port;
    auto dial = [](ports::SocketAddr a) -> boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>> {
      auto s = co_await lan::control_dial(*ports::socket_endpoint_of(a));
      if (!s) co_return std::unexpected(s.error());
      co_return std::unique_ptr<ports::RawStream>(std::move(*s));
    };
    pairing::NearbyPairingPorts p;
    p.identity = [this]() -> Result<pairing::PairingIdentity> { return identity.clone(); };
    p.dial = dial;
    pairing = std::make_shared<pairing::NearbyPairing>(state, std::move(p), rt, &tasks);
    QuickSharePorts q;
    q.identity = [this]() -> Result<pairing::PairingIdentity> { return identity.clone(); };
    q.lan_address = [this]() -> std::optional<std::string> { return lan ? address : std::nullopt; };
    q.dial = dial;
    q.open_beacon = [&air, &clock]() -> Result<std::shared_ptr<QuickBeaconSocket>> {
      return std::make_shared<AirSocket>(air, clock);
    };
    q.ble = ble;
    q.transfer_running = [running = transfer_running](std::string_view) { return running->load(); };
    q.control_port = dial_port ? dial_port : port;  // both listen on 127.0.0.1: B answers codes at A's port
    quick = std::make_shared<QuickShareService>(pairing, std::move(q), rt, &tasks, clock);
    quick->install();
    quick->set_listener(heard);
    rt->spawn_tracked(tasks, accept_loop(std::shared_ptr<lan::ControlListener>(std::move(*sock)), pairing, quick, rt, tasks));
  }

  // A quick-send handshake is served on a task of its own: one parked on the
  // word compare must not keep the next device's request waiting.
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<lan::ControlListener> l,
                                                  std::shared_ptr<pairing::NearbyPairing> pairing,
                                                  std::shared_ptr<QuickShareService> quick,
                                                  std::weak_ptr<SafeRuntime> runtime, TaskList& tasks) {
    for (;;) {
      auto conn = co_await l->accept_control_stream();
      if (!conn) co_return;
      auto first = co_await lan::peek_control_line(*conn->stream);
      if (!first) continue;
      if (first->find("\"quick-code-") != std::string::npos) {
        if (auto offer = quick->answer_code_line(*first, ports::socket_addr_of(conn->peer).ip)) {
          (void)co_await lan::write_control_line(*conn->stream, *offer);
          (void)co_await conn->stream->flush();
        }
        continue;
      }
      if (first->find("\"quick-send\"") != std::string::npos) {
        if (auto rt = runtime.lock()) rt->spawn_tracked(tasks, quick->serve_quick_pairing(std::move(conn->stream), std::move(*first)));
        continue;
      }
      auto wire = pairing::stream_pairing_wire(std::move(conn->stream), std::move(*first));
      (void)co_await pairing->serve_pairing_connection(std::move(wire), "tcp");
    }
  }

  std::string id() const { return pairing::device_id_of(identity.device_pub); }
  bool holds(const Device& other) const { return quick->lookup_quick_share_record(other.id()).has_value(); }
};

struct QuickShareLan : ::testing::Test {
  // The clock and the air outlive the runtime: a task frame it drops last
  // still holds a beacon socket.
  ::qv::testing::SteppedClock clock;
  Air air;
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  TaskList tasks;
  Device a{"Alpha", runtime, tasks, clock, air};
  Device b{"Beta", runtime, tasks, clock, air, a.port};
  ~QuickShareLan() override { tasks.abort_all(); }

  // A's window beacon went out once (its task runs on the runtime).
  bool beacon_on_air() {
    std::lock_guard l(air.mu);
    return !air.on_air.empty();
  }

  // Runs `f` on a thread of its own, as a command's offload thread would.
  template <class F>
  auto offload(F f) {
    return std::async(std::launch::async, std::move(f));
  }

  bool words_on(const Device& d, std::size_t n = 1) {
    return d.heard->read([&](Heard& h) { return h.words.size() == n; });
  }
  std::vector<std::string> words_of(const Device& d) {
    return d.heard->read([](Heard& h) { return h.words.back(); });
  }
  // Both users confirm what their screens show; the confirms cross.
  void confirm_both(Device& x, Device& y) {
    const auto words = words_of(x);
    auto cx = offload([&] { return x.quick->confirm_sas(words); });
    auto cy = offload([&] { return y.quick->confirm_sas(words); });
    ASSERT_TRUE(cx.get());
    ASSERT_TRUE(cy.get());
  }
  // A shows a card, B scans it, both confirm the words: the session is made.
  void share_by_scan() {
    auto card = a.quick->show();
    ASSERT_TRUE(card) << card.error().text;
    ASSERT_TRUE(offload([&] { return b.quick->begin_from_scan(card->payload); }).get());
    ASSERT_TRUE(eventually([&] { return words_on(a) && words_on(b); }));
    ASSERT_NO_FATAL_FAILURE(confirm_both(a, b));
    ASSERT_TRUE(eventually([&] { return a.holds(b) && b.holds(a); }));
  }
};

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
  EXPECT_TRUE(a.heard->read([](Heard& h) { return h.established.size() == 1; }));
  EXPECT_TRUE(b.heard->read([](Heard& h) { return h.established.size() == 1; }));
  EXPECT_FALSE(a.state->has_pairing_record(b.id()));  // nothing of a quick share is stored
  EXPECT_TRUE(a.state->is_quick_share_peer(b.id()));   // the BLE link spares its link
}

INSTANTIATE_TEST_SUITE_P(ScannedOrTyped, QuickShareLanReach, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Typed" : "Scanned"; });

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

// Two devices typed the digits of two cards A showed one after the other:
// one confirm cannot tell which of the two compares its words belong to.
struct QuickShareLanThree : QuickShareLan {
  Device c{"Gamma", runtime, tasks, clock, air, a.port};
  ~QuickShareLanThree() override { tasks.abort_all(); }

  bool beacon_of_on_air(const std::string& code) {
    const auto text = wires::quick_code::write_quick_share_beacon(detail_quick_share_service::token_of_code(code));
    std::lock_guard l(air.mu);
    return std::ranges::any_of(air.on_air, [&](const auto& sent) { return sent.second == text; });
  }
};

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

// A scripted device on the LAN lane: its beacon carries the token of the
// digits B types, and its control port answers every quick-code request with
// the line the test sets.
struct QuickShareScriptedAnswer : ::testing::Test {
  ::qv::testing::SteppedClock clock;
  Air air;
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  TaskList tasks;
  std::shared_ptr<lan::ControlListener> listener = std::move(
      *lan::bind_control_listener(runtime->executor(), ports::SocketEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0)));
  std::shared_ptr<std::string> reply = std::make_shared<std::string>();
  Device b{"Beta", runtime, tasks, clock, air, ports::socket_addr_of(*listener->local_addr()).port};
  AirSocket beacon{air, clock};
  ~QuickShareScriptedAnswer() override { tasks.abort_all(); }

  void SetUp() override { runtime->spawn_tracked(tasks, answer_loop(listener, reply)); }

  // The reply is read before the test moves on to its next case.
  static boost::asio::awaitable<void> answer_loop(std::shared_ptr<lan::ControlListener> l, std::shared_ptr<std::string> reply) {
    for (;;) {
      auto conn = co_await l->accept_control_stream();
      if (!conn) co_return;
      if (!co_await lan::peek_control_line(*conn->stream)) continue;
      (void)co_await lan::write_control_line(*conn->stream, *reply);
      (void)co_await conn->stream->flush();
    }
  }
};

TEST_F(QuickShareScriptedAnswer, AnAnswerThatIsNoOfferOfTheTypedDigitsFailsTheCode) {
  namespace qc = wires::quick_code;
  nearby::EphemeralKey ek{};
  ek.fill(3);
  nearby::CodeNonce n{};
  n.fill(5);
  const auto shown = qc::derive_quick_share_code(n, ek);
  const std::string typed = shown == "000000" ? "000001" : "000000";
  ASSERT_TRUE(beacon.send(qc::write_quick_share_beacon(detail_quick_share_service::token_of_code(typed))));
  const auto other_card = nearby::write_quick_share_qr(ek, {}, {}, n, clock.unix_ms() + 180'000, {"127.0.0.1:1", "X", "desktop"});
  struct Case {
    std::string reply;
    QvError want;
  };
  const Case cases[] = {
      {*qc::encode_quick_code_message(qc::QuickCodeOffer{1, other_card}),
       {ErrorKind::VerificationFailed, "quick-share code: the device that answered is not showing those digits"}},
      {*qc::encode_quick_code_message(qc::QuickCodeRequest{1, typed}),
       {ErrorKind::Protocol, "quick-share code: the peer asked for a code instead of answering one"}},
  };
  for (const auto& c : cases) {
    *reply = c.reply;
    auto r = std::async(std::launch::async, [&] { return b.quick->begin_from_code(typed); }).get();
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), c.want) << r.error().text;
  }
  EXPECT_TRUE(b.heard->read([](Heard& h) { return h.words.empty(); }));  // no handshake was started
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

namespace qc = wires::quick_code;
namespace wp = wires::pairing;

std::string code_request(std::string code) { return *qc::encode_quick_code_message(qc::QuickCodeRequest{1, std::move(code)}); }
std::string other_code(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

// Six digits are a million tries: each asker gets a few wrong ones a window,
// then nothing more, the right digits included, until the window ends.
TEST_F(QuickShareLan, AnAskerPastItsWrongCodesIsRefusedUntilTheWindowEnds) {
  auto card = a.quick->show();
  ASSERT_TRUE(card);
  const auto right = code_request(card->numeric_code);
  const auto wrong = code_request(other_code(card->numeric_code));
  struct Case {
    const char* asker;
    int wrong;
    bool answered;
  };
  for (const Case& c : {Case{"10.0.0.4", 4, true}, Case{"10.0.0.5", 5, false}, Case{"10.0.0.6", 9, false}}) {
    SCOPED_TRACE(c.asker);
    for (int i = 0; i < c.wrong; ++i) EXPECT_FALSE(a.quick->answer_code_line(wrong, c.asker));
    EXPECT_EQ(a.quick->answer_code_line(right, c.asker).has_value(), c.answered);
  }
  EXPECT_TRUE(a.quick->answer_code_line(right, "10.0.0.7"));  // the others still reach it
  // A new window counts afresh.
  a.quick->stop();
  auto next = a.quick->show();
  ASSERT_TRUE(next);
  EXPECT_TRUE(a.quick->answer_code_line(code_request(next->numeric_code), "10.0.0.5"));
}

// A hello on A's control port from a host that read A's advert but holds no
// card: each line is dropped and the window stays armed for the device that
// has the card.
TEST_F(QuickShareLan, AHelloThatDoesNotProveTheCardLeavesTheWindowArmed) {
  auto card = a.quick->show();
  ASSERT_TRUE(card);
  auto qr = nearby::read_quick_share_qr(card->payload);
  ASSERT_TRUE(qr);
  const auto hello_line = [&](std::optional<pairing::Id16> proof_key, bool other_eph) {
    auto e = pairing::PairingEngine::new_initiator(pairing::PairingMode::QuickSend,
                                                   pairing::test_support::make_identity("Mallory"), nullptr);
    e.set_scanned_code(pairing::ScannedCode{qr->device_key, qr->fingerprint, qr->nonce, qr->ek}, proof_key);
    e.build_pair_hello();
    auto hello = std::get<wp::NearbyPairHello>(*e.take_prepared_hello());
    if (other_eph) hello.s_eph_pub = crypto::base64url_encode(pairing::Key32{9});
    return wp::encode_nearby_pairing_message(hello);
  };
  pairing::Id16 other_key = qr->nonce;
  other_key[0] ^= 1;
  const std::pair<const char*, std::string> cases[] = {
      {"no proof", hello_line(std::nullopt, false)},
      {"a proof under another key", hello_line(other_key, false)},
      {"a proof of another key pair", hello_line(qr->nonce, true)},
      {"no hello at all", R"({"type":"nearby-pair-hello","mode":"quick-send"})"},
  };
  const auto send_and_read_to_end = [&](std::string line) {
    return runtime->block_on([](std::uint16_t port, std::string line) -> boost::asio::awaitable<int> {
      auto s = co_await lan::control_dial(
          ports::SocketEndpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      if (!s) co_return -1;
      (void)co_await lan::write_control_line(**s, std::move(line));
      (void)co_await (*s)->flush();
      int lines = 0;
      while (co_await lan::peek_control_line(**s)) ++lines;
      co_return lines;
    }(a.port, std::move(line)));
  };
  for (const auto& [what, line] : cases) {
    SCOPED_TRACE(what);
    auto answered = send_and_read_to_end(line);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 0);  // nothing comes back, not even an Abort
    auto armed = a.quick->armed_window();
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->card.payload, card->payload);
  }
  EXPECT_TRUE(a.heard->read([](Heard& h) { return h.disarmed.empty(); }));
  // The card still works for the device that scanned it.
  ASSERT_TRUE(offload([&] { return b.quick->begin_from_scan(card->payload); }).get());
  ASSERT_TRUE(eventually([&] { return words_on(a) && words_on(b); }));
}

// A host that answers the digits B types with a card of its own for them,
// whose Ack asks for no compare and whose "yes" follows at once: B still
// shows its words, and holds nothing until its own user confirms them.
struct QuickShareForgedAnswer : ::testing::Test {
  ::qv::testing::SteppedClock clock;
  Air air;
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  TaskList tasks;
  std::shared_ptr<lan::ControlListener> listener = std::move(
      *lan::bind_control_listener(runtime->executor(), ports::SocketEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0)));
  std::uint16_t port = ports::socket_addr_of(*listener->local_addr()).port;
  Device b{"Beta", runtime, tasks, clock, air, port};
  AirSocket beacon{air, clock};
  struct Forger {
    pairing::PairingIdentity id = pairing::test_support::make_identity("Forger");
    std::mutex mu;
    std::optional<pairing::PairingEngine> engine;
    std::string offer;
    std::atomic<int> lines_after_hello{0};
  };
  std::shared_ptr<Forger> forger = std::make_shared<Forger>();
  std::string code;
  ~QuickShareForgedAnswer() override { tasks.abort_all(); }

  void SetUp() override {
    auto e = pairing::PairingEngine::new_responder(forger->id.clone(), nullptr);
    e.set_quick_window_mode();
    const nearby::EphemeralKey ek = e.own_eph_pub();
    const auto nonce = *e.pairing_nonce();
    code = qc::derive_quick_share_code(nonce, ek);
    const auto card = nearby::write_quick_share_qr(ek, forger->id.device_pub, forger->id.tls_fingerprint, nonce,
                                                   clock.unix_ms() + 180'000, {std::nullopt, "Forger", "desktop"});
    forger->offer = *qc::encode_quick_code_message(qc::QuickCodeOffer{1, card});
    forger->engine.emplace(std::move(e));
    ASSERT_TRUE(beacon.send(qc::write_quick_share_beacon(detail_quick_share_service::token_of_code(code))));
    runtime->spawn_tracked(tasks, forge(listener, forger));
  }

  static boost::asio::awaitable<void> forge(std::shared_ptr<lan::ControlListener> l, std::shared_ptr<Forger> f) {
    for (;;) {
      auto conn = co_await l->accept_control_stream();
      if (!conn) co_return;
      auto& stream = *conn->stream;
      auto first = co_await lan::peek_control_line(stream);
      if (!first) continue;
      if (first->find("quick-code-req") != std::string::npos) {
        (void)co_await lan::write_control_line(stream, f->offer);
        (void)co_await stream.flush();
        continue;
      }
      auto hello = wp::nearby_pairing_line_codec(*first);
      if (!hello) continue;
      std::vector<std::string> out;
      {
        std::lock_guard g(f->mu);
        auto answer = f->engine->handle_pairing_message(*hello);
        if (!answer) continue;
        for (auto& m : *answer) {
          if (auto* ack = std::get_if<wp::NearbyPairAck>(&m)) ack->sas_required = false;
          out.push_back(wp::encode_nearby_pairing_message(m));
        }
        out.push_back(wp::encode_nearby_pairing_message(wp::NearbyPairConfirm{1, f->engine->pairing_id_text(), true}));
      }
      for (auto& line : out) (void)co_await lan::write_control_line(stream, std::move(line));
      (void)co_await stream.flush();
      while (auto line = co_await lan::peek_control_line(stream)) ++f->lines_after_hello;
    }
  }
};

TEST_F(QuickShareForgedAnswer, TheTypingDeviceComparesWordsWithWhoeverAnsweredItsDigits) {
  auto pid = std::async(std::launch::async, [&] { return b.quick->begin_from_code(code); }).get();
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_TRUE(eventually([&] { return b.heard->read([](Heard& h) { return h.words.size() == 1; }); }));
  ASSERT_TRUE(eventually([&] { return forger->lines_after_hello.load() >= 1; }));  // B's EphSig
  const auto forger_id = pairing::device_id_of(forger->id.device_pub);
  EXPECT_FALSE(b.quick->lookup_quick_share_record(forger_id));
  EXPECT_TRUE(b.heard->read([](Heard& h) { return h.established.empty(); }));
  // Only B's own user's yes to those words lets the session be made.
  const auto words = b.heard->read([](Heard& h) { return h.words[0]; });
  ASSERT_TRUE(std::async(std::launch::async, [&] { return b.quick->confirm_sas(words); }).get());
  ASSERT_TRUE(eventually([&] { return b.quick->lookup_quick_share_record(forger_id).has_value(); }));
}

// A listener on the LAN hears the window's beacon: the token is derived from
// the digits alone, so it finds them by trying every code, and types them on
// a third host. That reaches the window, but both screens then show six
// words, and the session is made only when both users confirm them.
TEST_F(QuickShareLanThree, AListenerThatRecoversTheCodeFromTheBeaconReachesNothingWithoutBothUsersWords) {
  auto card = a.quick->show();
  ASSERT_TRUE(card);
  ASSERT_TRUE(eventually([&] { return beacon_of_on_air(card->numeric_code); }));
  std::optional<nearby::RendezvousToken> heard;
  {
    std::lock_guard l(air.mu);
    for (const auto& [from, text] : air.on_air) heard = qc::read_quick_share_beacon(text);
  }
  ASSERT_TRUE(heard);
  std::string recovered;
  for (int n = 0; n < 1'000'000 && recovered.empty(); ++n) {
    const auto guess = fmt::format("{:06}", n);
    if (detail_quick_share_service::token_of_code(guess) == *heard) recovered = guess;
  }
  ASSERT_EQ(recovered, card->numeric_code);
  ASSERT_TRUE(offload([&] { return c.quick->begin_from_code(recovered); }).get());
  ASSERT_TRUE(eventually([&] { return words_on(a) && words_on(c); }));
  EXPECT_EQ(words_of(a), words_of(c));
  ASSERT_TRUE(offload([&] { return c.quick->confirm_sas(words_of(c)); }).get());
  EXPECT_FALSE(a.holds(c) || c.holds(a));
  EXPECT_TRUE(a.heard->read([](Heard& h) { return h.established.empty(); }));
}

}  // namespace detail_quick_share_service_net_test
}  // namespace qv::quick_share
