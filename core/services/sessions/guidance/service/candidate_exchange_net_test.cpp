/*
 * Runs exchange_candidates over a loopback TCP pair against a peer that is a scripted coroutine on
 * the same io_context. The peer reads one line first, which must be our "candidates", and only
 * then writes its script, so no reply can overtake the send. The exchange measures its wait on a
 * SteppedClock that moves only when a test advances it, which makes the 15-second bound testable
 * to the millisecond. Log lines are captured where the result alone cannot show what the exchange
 * did, such as how many lines it passed over.
 */
#include "core/services/sessions/guidance/service/candidate_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"

#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"
#include "testing/tcp_line_transport.h"

namespace qv::sessions::guidance {
namespace detail_candidate_exchange_test {

using wires::Candidate;
using wires::ControlMessage;

constexpr const char* kSession = "00112233445566778899aabbccddeeff";

// The two flags are opposites, so caps(true) and caps(false) differ in both and a test can tell
// which of two adverts was kept.
wires::PeerWifiCapsAdv caps(bool host) {
  wires::PeerWifiCapsAdv c;
  c.can_host_ap = host;
  c.can_join_ap = !host;
  return c;
}

// Takes the salt and mac as raw text and leaves each part of the authentication optional, so that
// short salts and half-given authentication can be put on the wire.
ControlMessage salt_msg(std::string salt, std::optional<std::string> mac, std::optional<std::uint64_t> fresh) {
  return wires::SealSalt{wires::SealSaltAdv{std::move(salt), std::move(mac), fresh}};
}

// 32 hex digits, the bytes 00 to 0f. Its first 30 digits decode to 15 bytes, one short of what a
// salt needs.
const std::string kSalt16 = "000102030405060708090a0b0c0d0e0f";

// Coroutine bodies take their state as parameters: a lambda's captures would
// die with the lambda before the coroutine runs.
boost::asio::awaitable<void> peer_script(testing::TcpLineTransport* peer, std::vector<ControlMessage> lines,
                                         bool close_after, std::optional<ControlMessage>* first_seen) {
  auto first = co_await peer->recv();
  EXPECT_TRUE(first && wires::control_message_kind(*first) == wires::ControlKind::Candidates);
  if (first && first_seen) *first_seen = *first;
  // Send results are dropped: the tests judge what our side returns.
  for (auto& l : lines) (void)co_await peer->send(std::move(l));
  // Closing comes after the last line. With an empty script the line therefore dies right after
  // the peer has read our "candidates", while the exchange is waiting.
  if (close_after) peer->close();
}

// Both ends of one connection and the context they run on. `ctx` is declared first so that it is
// destroyed last, after the transports built on it. A running script holds raw pointers to `peer`
// and to `first_seen`, so both must stay alive while `ctx` is run.
struct Loopback {
  boost::asio::io_context ctx;
  std::unique_ptr<testing::TcpLineTransport> ours;
  std::unique_ptr<testing::TcpLineTransport> peer;
  Loopback() {
    boost::system::error_code ec;
    auto [a, b] = testing::loopback_socket_pair(ctx, ec);
    EXPECT_FALSE(ec) << ec.message();
    ours = std::make_unique<testing::TcpLineTransport>(std::move(a));
    peer = std::make_unique<testing::TcpLineTransport>(std::move(b));
  }
  // The peer writes `script` once it has read our "candidates".
  void script(std::vector<ControlMessage> lines, bool close_after = false,
              std::optional<ControlMessage>* first_seen = nullptr) {
    // Nothing runs until the test runs `ctx`, so a script can be set up before the exchange is
    // started.
    boost::asio::co_spawn(ctx, peer_script(peer.get(), std::move(lines), close_after, first_seen),
                          boost::asio::detached);
  }
};

CandidateExchangeRequest request() {
  CandidateExchangeRequest r;
  r.session_id = kSession;
  r.local_candidates = {Candidate{"lan-host", "192.168.1.5:53318"}};
  r.server_candidate = Candidate{"server-p2p", "srflx"};
  r.transfer_id = "t-1";
  r.anchor = nearby::AnchorRung::Lan;
  return r;
}

TEST(CandidateExchange, AnswersByWhatThePeerWrites) {
  // These differ from the candidates in request(), so an exchange that handed back our own list
  // would fail the comparison.
  const std::vector<Candidate> theirs{{"lan-host", "10.0.0.7:53318"}, {"server-p2p", "x"}};
  PeerSealSalt salt_with_auth;
  ASSERT_TRUE(crypto::hex_decode_into(kSalt16, salt_with_auth.salt));
  // Copied before `auth` is filled in below; taken later, the plain salt would carry the
  // authentication too.
  PeerSealSalt salt_plain = salt_with_auth;
  salt_with_auth.auth = PeerSealSalt::Auth{crypto::Bytes{0xab, 0xcd}, 42};

  // An aggregate filled in field order: a row stops after the last field it needs and leaves the
  // rest at their defaults, which stand for a completed exchange with no salt, no caps and nothing
  // skipped.
  struct Case {
    const char* name;
    std::vector<ControlMessage> script;
    bool close_after = false;
    // Expected for an exchange that completes:
    std::optional<PeerSealSalt> salt;
    std::optional<wires::PeerWifiCapsAdv> caps;
    bool unknown_peer = false;
    std::string error;  // prefix of the error text, when it fails
    // How many lines the exchange logs as unexpected. Caps and salt lines do not count, not even a
    // salt that is ignored for its length; the ping and the path hold give 2.
    std::size_t skipped = 0;
  };
  const std::vector<Case> cases = {
      {"caps and salt before candidates are all kept",
       {wires::PeerWifiCaps{caps(true)}, salt_msg(kSalt16, "abcd", 42), wires::Candidates{kSession, theirs, {}}},
       false, salt_with_auth, caps(true)},
      {"a second caps replaces the first",
       {wires::PeerWifiCaps{caps(true)}, wires::PeerWifiCaps{caps(false)}, wires::Candidates{kSession, theirs, {}}},
       false, std::nullopt, caps(false)},
      {"unknown-peer ends the exchange without an error", {wires::UnknownPeer{kSession}}, false, {}, {}, true},
      {"a 15-byte salt is ignored",
       {salt_msg(kSalt16.substr(0, 30), std::nullopt, std::nullopt), wires::Candidates{kSession, theirs, {}}}},
      {"a mac without fresh is ignored, the salt kept",
       {salt_msg(kSalt16, "abcd", std::nullopt), wires::Candidates{kSession, theirs, {}}}, false, salt_plain},
      {"other lines are skipped",
       {wires::LinkPing{}, wires::PathHold{kSession}, wires::Candidates{kSession, theirs, {}}}, false, {}, {}, false, "",
       2},
      {"a line that dies fails the exchange", {}, true, {}, {}, false,
       "control wire failed during the candidate exchange: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, since a row may close its line, and log counts must not add up across
    // rows.
    Loopback lb;
    testing::SteppedClock clock;
    testing::LogCapture logs;
    lb.script(c.script, c.close_after);
    auto got = testing::run_awaitable(lb.ctx, exchange_candidates(*lb.ours, request(), clock, SessionTimeouts{}));
    // Two layers: first that the coroutine gave a result at all, then, below, whether that result
    // is an error. The variant itself is **got.
    ASSERT_TRUE(got);
    if (!c.error.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().kind, ErrorKind::Transport);
      // rfind from position 0 matches only at the start, so this is a prefix test. The size check
      // after it demands that some cause follows the prefix, without fixing its wording.
      EXPECT_EQ(got->error().text.rfind(c.error, 0), 0u) << got->error().text;
      EXPECT_GT(got->error().text.size(), c.error.size());
      continue;
    }
    ASSERT_TRUE(*got) << got->error().text;
    if (c.unknown_peer) {
      EXPECT_TRUE(std::holds_alternative<PeerDoesNotKnowUs>(**got));
      continue;
    }
    const auto& ex = std::get<ExchangedCandidates>(**got);
    EXPECT_EQ(ex.peer_candidates, theirs);
    EXPECT_EQ(ex.peer_seal_salt, c.salt);
    EXPECT_EQ(ex.peer_caps, c.caps);
    EXPECT_EQ(logs.count("awaiting the peer's candidates: ignoring an unexpected control message"), c.skipped);
  }
}

TEST(CandidateExchange, SendsOurCandidatesWithTheServerOneLast) {
  Loopback lb;
  testing::SteppedClock clock;
  std::optional<ControlMessage> seen;
  // The peer answers with an empty list, and the exchange must still complete: having no
  // candidates is an answer, not a failure.
  lb.script({wires::Candidates{kSession, {}, {}}}, false, &seen);
  auto got = testing::run_awaitable(lb.ctx, exchange_candidates(*lb.ours, request(), clock, SessionTimeouts{}));
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE(seen);
  const auto& sent = std::get<wires::Candidates>(*seen);
  EXPECT_EQ(sent.session_id, kSession);
  EXPECT_EQ(sent.candidates,
            (std::vector<Candidate>{{"lan-host", "192.168.1.5:53318"}, {"server-p2p", "srflx"}}));
  EXPECT_EQ(sent.transfer_id, "t-1");
}

TEST(CandidateExchange, SilenceFailsOnceTheBudgetPasses) {
  Loopback lb;
  testing::SteppedClock clock;
  testing::LogCapture logs;
  // An empty script without a close: the peer reads our line and then stays silent on an open
  // connection, so only the clock can end the wait.
  lb.script({});
  std::optional<Result<CandidateExchangeAnswer>> got;
  testing::spawn_awaitable(lb.ctx, exchange_candidates(*lb.ours, request(), clock, SessionTimeouts{}), got);
  lb.ctx.run_for(std::chrono::milliseconds(200));  // the send and the peer's read
  // One millisecond short of the 15,000 ms bound, so the exchange must still be pending.
  clock.advance(14'999);
  // A context that has run out of work or time may be stopped, and would then run no handlers
  // until restarted.
  lb.ctx.restart();
  lb.ctx.poll();
  EXPECT_FALSE(got);
  // Brings the elapsed time to exactly 15,000 ms: reaching the bound already counts as expired.
  clock.advance(1);
  lb.ctx.restart();
  lb.ctx.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), (QvError{ErrorKind::Transport, "peer did not return candidates within 15s (peer gone?)"}));
  // Without this flag the checks in the loop would pass unnoticed if the event were never logged.
  bool logged = false;
  for (const auto& e : logs.events()) {
    if (e.message != "the peer never returned its candidates on this anchor") continue;
    logged = true;
    EXPECT_EQ(e.target, "qv::svc::nearby");
    EXPECT_NE(e.fields.find("timeout_ms=15000"), std::string::npos) << e.fields;
    EXPECT_NE(e.fields.find("anchor=1"), std::string::npos) << e.fields;
  }
  EXPECT_TRUE(logged);
}

}  // namespace detail_candidate_exchange_test
}  // namespace qv::sessions::guidance
