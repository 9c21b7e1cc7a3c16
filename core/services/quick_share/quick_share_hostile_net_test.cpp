// Hosts that are not the card's peer: a scripted answer, wrong codes, a hello
// without the card's proof, a forged answer to typed digits, and a listener
// that recovers the code from the beacon.
#include "core/services/quick_share/quick_share_lan_fixture_internal.h"

namespace qv::quick_share {
namespace detail_quick_share_service_net_test {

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
