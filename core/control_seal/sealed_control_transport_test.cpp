/*
 * Runs two sealed ends against each other over loopback TCP and checks what goes on the wire and
 * what the receiver accepts, drops, logs and counts. Many tests write a line to the raw transport
 * beneath one end and then send an ordinary sealed message; receiving that message shows that the
 * line before it was passed over. Frames that the sending end would not produce itself come from a
 * separate seal state with the same key and direction. The last two tests need no peer and use a
 * fake transport.
 */
#include "core/control_seal/sealed_control_transport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/control_seal/control_seal_frame_format.h"
#include "core/control_seal/plaintext_kinds.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/random.h"
#include "core/obs/metrics.h"
#include "core/wires/control/control_codec.h"
#include "testing/control_golden.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/source_tree.h"
#include "testing/tcp_line_transport.h"

namespace qv::control_seal {
namespace {

namespace asio = boost::asio;
using qv::testing::run_awaitable;
using qv::testing::TcpLineTransport;
using wires::ControlMessage;

// Spells out the whole text with its 100, because the limit is private to the implementation.
// Changing the limit there makes the test of the hundredth drop fail until this text and its loops
// follow.
constexpr std::string_view kDesync = "control-seal conn desynchronised: 100 consecutive inbound frames dropped";

// Gives the running total, which earlier tests may already have moved, so callers compare a value
// from before with one from after.
std::uint64_t counter_value(std::string_view name) { return obs::metrics_counter(name)->load(); }

// Puts any text, valid frame or junk, into a well-formed carrier line without going through a
// sealing transport.
std::string sealed_line(std::string frame_text) {
  return *wires::encode_control_line(wires::Sealed{wires::SealedEnvelope{std::move(frame_text)}});
}

// Two sealed ends, `a` and `b`, over a loopback TCP connection; `raw_a` and
// `raw_b` are the lines beneath them, through which a test writes what the
// other end then reads.
class SealedLineTest : public ::testing::Test {
 public:
  void TearDown() override;
  void SetUp() override {
    // The values need to differ only in one byte. The first byte also shows in the logs: b's tag
    // for its peer is the start of a's value in hex, "11000000".
    value_a_[0] = 0x11;
    value_b_[0] = 0x22;  // b's value is greater: b seals with direction 1
    boost::system::error_code ec;
    auto [sa, sb] = qv::testing::loopback_socket_pair(ctx_, ec);
    ASSERT_FALSE(ec) << ec.message();
    raw_a_ = std::make_shared<TcpLineTransport>(std::move(sa));
    raw_b_ = std::make_shared<TcpLineTransport>(std::move(sb));
    // Each end names its own value first, so the two calls have them swapped. With no lane of
    // their own, both ends fall back on the lane id of the TCP transport beneath.
    auto a = SealedControlTransport::create(raw_a_, secret_.key(), value_a_, value_b_, wire::kNoLane);
    auto b = SealedControlTransport::create(raw_b_, secret_.key(), value_b_, value_a_, wire::kNoLane);
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
  }

  Status send(ports::ControlTransport& t, ControlMessage m) { return *run_awaitable(ctx_, t.send(std::move(m))); }
  // Writes beneath a's sealing, so b reads the line exactly as given and a's send counter does not
  // move.
  Status send_raw(std::string line) { return *run_awaitable(ctx_, raw_a_->send_line(std::move(line))); }
  Result<ControlMessage> recv(ports::ControlTransport& t) {
    auto got = run_awaitable(ctx_, t.recv());
    // A read that never completes becomes an ordinary error, so a message dropped by mistake fails
    // the comparison in the test.
    if (!got) return fail(ErrorKind::Internal, "recv did not finish");
    return std::move(*got);
  }

  // A frame as `a` would seal it, from an independent state with a's key and
  // direction; its counters start far above a's own, so once one is accepted
  // a's own frames fall below the window.
  std::string forged_frame(std::string_view plaintext, wire::LaneId lane = wire::kNoLane) {
    // Every call makes a new state, so without a moving start each frame would carry the same
    // counter and the second would be refused as a replay. The first frame has counter 1,000,000,
    // the next 1,000,001.
    auto state = make_control_seal_state(secret_.key(), {}, value_a_, value_b_,
                                         std::make_shared<std::atomic<std::uint64_t>>(1'000'000 + forged_++));
    return crypto::base64url_encode(seal_control_frame(**state, lane, crypto::as_bytes(plaintext)));
  }

  // Declared before the transports so that it is destroyed after them: their sockets depend on the
  // context.
  asio::io_context ctx_;
  crypto::SecretBytes secret_ = crypto::random_secret(32);
  crypto::ByteArray<32> value_a_{}, value_b_{};
  std::shared_ptr<TcpLineTransport> raw_a_, raw_b_;
  std::unique_ptr<SealedControlTransport> a_, b_;
  std::uint64_t forged_ = 0;
};

// Pending reads end with an error, so no operation outlives the test.
void SealedLineTest::TearDown() {
  // `SetUp` may have stopped at a failed assertion before the transports existed, hence the null
  // checks.
  if (raw_a_) raw_a_->close();
  if (raw_b_) raw_b_->close();
  // A context that ran out of work stays stopped until it is restarted; without this `run_for`
  // would return at once and the closed reads would never complete. The second is an upper bound,
  // as `run_for` returns when no work is left.
  ctx_.restart();
  ctx_.run_for(std::chrono::seconds(1));
}

const ControlMessage kCancel = wires::Cancel{"session-1234", std::string("user")};
// Differs from `kCancel`, so receiving it proves that an injected cancel before it was skipped and
// not delivered.
const ControlMessage kGood = wires::Cancel{"after-the-drop", std::nullopt};

TEST_F(SealedLineTest, SealsLinesBothWaysAndPassesThePlaintextSet) {
  ASSERT_TRUE(send(*a_, kCancel));
  ASSERT_EQ(raw_a_->sent_lines().size(), 1u);
  const std::string& wire_line = raw_a_->sent_lines()[0];
  EXPECT_TRUE(wire_line.starts_with(R"({"type":"sealed","frame":")")) << wire_line;
  // The session id is readable text in the unsealed line, so finding it here would mean that the
  // content went out in the clear.
  EXPECT_EQ(wire_line.find("session-1234"), std::string::npos);
  EXPECT_EQ(recv(*b_), kCancel);

  ASSERT_TRUE(send(*b_, wires::ClipboardHello{}));
  EXPECT_EQ(recv(*a_), ControlMessage(wires::ClipboardHello{}));

  // A kind of the plaintext set goes out as it is and is accepted as it is.
  ASSERT_TRUE(send(*a_, wires::LinkPing{}));
  EXPECT_EQ(raw_a_->sent_lines().back(), R"({"type":"link-ping"})");
  EXPECT_EQ(recv(*b_), ControlMessage(wires::LinkPing{}));
}

// One message of every kind: the first line of the control-line golden file
// that decodes to it.
std::map<wires::ControlKind, ControlMessage> one_message_per_kind() {
  std::ifstream in(qv::testing::source_tree_path(qv::testing::kControlGoldenFile));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<wires::ControlKind, ControlMessage> out;
  auto rows = qv::testing::parse_golden_rows(text);
  // A file that cannot be read or parsed gives an empty map, which the caller's size check turns
  // into a failure.
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (row.expect_error) continue;
    // `try_emplace` keeps the entry already there, so the first line of a kind wins over later
    // ones.
    if (auto m = wires::decode_control_line(row.input)) out.try_emplace(wires::control_message_kind(*m), *m);
  }
  return out;
}

// Over all kinds: the plaintext set travels as it is, every other kind as a
// sealed frame that opens to the line sent; a plaintext line of a sealed kind
// is dropped and counted, and the line goes on.
TEST_F(SealedLineTest, EveryKindTravelsSealedUnlessInThePlaintextSet) {
  const auto samples = one_message_per_kind();
  // Fails when a kind has no golden line that decodes, so a newly added kind cannot slip past the
  // loops below untested.
  ASSERT_EQ(samples.size(), wires::kControlKindCount);
  for (const auto& [kind, msg] : samples) {
    SCOPED_TRACE(std::string(wires::control_kind_tag(kind)));
    ASSERT_TRUE(send(*a_, msg));
    const std::string& wire_line = raw_a_->sent_lines().back();
    if (is_plaintext_kind(kind)) {
      EXPECT_EQ(wire_line, *wires::encode_control_line(msg));
    } else {
      const std::string head = R"({"type":"sealed","frame":")";
      ASSERT_TRUE(wire_line.starts_with(head)) << wire_line.substr(0, 120);
      // Takes off the head and the two closing characters, a quote and a brace; the last check in
      // this branch confirms that those two are what was cut.
      const std::string frame = wire_line.substr(head.size(), wire_line.size() - head.size() - 2);
      // These are the characters in which standard, padded base64 differs from the unpadded URL
      // form.
      EXPECT_EQ(frame.find_first_of("+/="), std::string::npos);
      EXPECT_EQ(wire_line.substr(wire_line.size() - 2), "\"}");
    }
    EXPECT_EQ(recv(*b_), msg);
  }

  // The lane is armed now, so plaintext hellos are downgrades too.
  for (const auto& [kind, msg] : samples) {
    // A raw `sealed` line would be taken as a carrier and sent to be opened, not refused as
    // plaintext, so that kind is left out along with the plaintext set.
    if (is_plaintext_kind(kind) || kind == wires::ControlKind::Sealed) continue;
    SCOPED_TRACE(std::string(wires::control_kind_tag(kind)));
    const std::uint64_t plain = counter_value(obs::names::kDroppedPlaintext);
    ASSERT_TRUE(send_raw(*wires::encode_control_line(msg)));
    // Besides showing that the line goes on, this resets the run, so the drops of this loop never
    // add up to the limit.
    ASSERT_TRUE(send(*a_, kGood));
    EXPECT_EQ(recv(*b_), kGood);
    EXPECT_EQ(counter_value(obs::names::kDroppedPlaintext) - plain, 1u);
  }
}

// Each injected line is dropped; the next sealed line from the peer still
// arrives, so a drop never ends the line by itself.
TEST_F(SealedLineTest, DropsAndCountsLinesThatDoNotPass) {
  // Any lane other than the one the TCP transport reports will do. It is captured by reference in
  // the cases, so it must outlive them.
  wire::LaneId other_lane{};
  other_lane[3] = 9;
  struct Case {
    const char* name;
    std::function<std::string(SealedLineTest&)> line;
    std::string_view counter;   // the metric that must move by one, if any
    std::string_view warning;   // the message of the warning logged
    std::string_view detail;    // a text the warning's fields or message hold
  };
  const Case cases[] = {
      {"replayed frame",
       [](SealedLineTest& t) {
         // This case has to stay first: it sends a's first frame, which is why the warning is
         // expected to hold `frame_counter=0`. The frame is delivered once here, and the returned
         // copy is the replay.
         EXPECT_TRUE(t.send(*t.a_, kCancel));
         EXPECT_EQ(t.recv(*t.b_), kCancel);
         return t.raw_a_->sent_lines().back();
       },
       obs::names::kReplaysRejected, "dropped inbound sealed control frame: control-seal counter replay/reuse (already accepted)",
       "frame_counter=0"},
      {"reflected frame",
       [](SealedLineTest& t) {
         // b's frame is written into a's side of the connection, so b reads back what it sealed
         // itself. Key and tag are right; only the direction gives it away.
         EXPECT_TRUE(t.send(*t.b_, kCancel));  // b's own line, sent back to b
         return t.raw_b_->sent_lines().back();
       },
       obs::names::kReplaysRejected,
       "dropped inbound sealed control frame: control-seal frame direction is not the expected receive stream",
       "peer=11000000"},
      {"plaintext cancel", [](SealedLineTest&) { return *wires::encode_control_line(kCancel); },
       obs::names::kDroppedPlaintext, "dropped inbound control line", "plaintext 'cancel' on sealed-required conn"},
      {"frame of another lane", [&](SealedLineTest& t) { return sealed_line(t.forged_frame("{}", other_lane)); }, "",
       "dropped inbound control line", "sealed frame belongs to another lane"},
      {"frame text not base64url", [](SealedLineTest&) { return sealed_line("not base64!"); }, "",
       "dropped inbound control line", "sealed carrier frame is not valid base64"},
      {"padded base64url", [](SealedLineTest& t) { return sealed_line(t.forged_frame("{}") + "=="); }, "",
       "dropped inbound control line", "sealed carrier frame is not valid base64"},
      {"43-byte carrier", [](SealedLineTest&) { return sealed_line(crypto::base64url_encode(crypto::Bytes(43, 'Q'))); },
       "", "dropped inbound control line", "sealed carrier does not hold a control-seal frame"},
      {"version 3 frame, lane not looked at",
       [&](SealedLineTest& t) {
         auto frame = *crypto::base64url_decode(t.forged_frame("{}", other_lane));
         // The frame carries a foreign lane as well. If the lane were read despite the unknown
         // version, the drop would be reported as another lane and the replay metric would stay
         // still.
         frame[format::kVersionOffset] = 3;
         return sealed_line(crypto::base64url_encode(frame));
       },
       obs::names::kReplaysRejected, "dropped inbound sealed control frame: unsupported control-seal version", ""},
      {"forged tag",
       [](SealedLineTest& t) {
         auto frame = *crypto::base64url_decode(t.forged_frame(R"({"type":"cancel","sessionId":"x"})"));
         // Changes one bit of the tag and leaves the header whole. The refused counter, above
         // 1,000,000, must not move b's window, or a's own next frame with its small counter would
         // be refused too. `run=1` shows that the good frame of the case before reset the run.
         frame.back() ^= 1;
         return sealed_line(crypto::base64url_encode(frame));
       },
       obs::names::kReplaysRejected, "dropped inbound sealed control frame: control-seal AEAD verification failed",
       "run=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t replays = counter_value(obs::names::kReplaysRejected);
    const std::uint64_t plain = counter_value(obs::names::kDroppedPlaintext);
    // A fresh capture for each case keeps the warnings of earlier cases from satisfying the search
    // below.
    qv::testing::LogCapture logs;
    ASSERT_TRUE(send_raw(c.line(*this)));
    ASSERT_TRUE(send(*a_, kGood));
    EXPECT_EQ(recv(*b_), kGood);

    // Both metrics are checked each time: a case with an empty `counter` requires that neither
    // moves, and the others that only the named one does.
    EXPECT_EQ(counter_value(obs::names::kReplaysRejected) - replays, c.counter == obs::names::kReplaysRejected ? 1u : 0u);
    EXPECT_EQ(counter_value(obs::names::kDroppedPlaintext) - plain, c.counter == obs::names::kDroppedPlaintext ? 1u : 0u);
    bool found = false;
    for (const auto& e : logs.events()) {
      if (e.level == log::Level::Warn && e.message == c.warning && e.fields.find(c.detail) != std::string::npos) {
        EXPECT_EQ(e.target, "qv::svc::control_seal");
        found = true;
      }
    }
    EXPECT_TRUE(found) << "no warning \"" << c.warning << "\" with \"" << c.detail << "\"";
  }
}

TEST_F(SealedLineTest, PlaintextHelloPassesUntilTheLaneIsArmed) {
  const ControlMessage hello = wires::SessionHello{.session_id = "s1", .device_cert = "", .eph_pub = "e",
                                                    .tls_cert_fp = "f", .eph_sig = "g"};
  ASSERT_TRUE(send(*raw_a_, hello));
  EXPECT_EQ(recv(*b_), hello);

  ASSERT_TRUE(send(*a_, kCancel));  // arms b's lane
  // The receive matters as much as the send: the lane is armed when b accepts the frame, not when
  // a seals it.
  EXPECT_EQ(recv(*b_), kCancel);

  const std::uint64_t plain = counter_value(obs::names::kDroppedPlaintext);
  qv::testing::LogCapture logs;
  ASSERT_TRUE(send(*raw_a_, hello));
  ASSERT_TRUE(send(*a_, kGood));
  EXPECT_EQ(recv(*b_), kGood);
  EXPECT_EQ(counter_value(obs::names::kDroppedPlaintext) - plain, 1u);
  ASSERT_EQ(logs.count("dropped inbound control line"), 1u);
  for (const auto& e : logs.events()) {
    if (e.message != "dropped inbound control line") continue;
    // The fields are rendered with a space before each, so the expected text starts with one.
    EXPECT_EQ(e.fields, " reason=plaintext 'session-hello' on armed sealed-required conn (post-KEX downgrade)");
  }
}

// Junk of every kind shares one run of drops; only an accepted frame resets it.
TEST_F(SealedLineTest, OneHundredDropsInARowEndTheLine) {
  // Rotates through a plaintext line of a sealed kind, a carrier whose text does not decode, and
  // one that decodes but holds no valid frame.
  const auto junk = [this](int i) {
    switch (i % 3) {
      case 0: return *wires::encode_control_line(kCancel);
      case 1: return sealed_line("***");
      default: return sealed_line(crypto::base64url_encode(crypto::Bytes(60, 7)));
    }
  };
  // The second round proves the reset: if the good frame left the run at 99, the first junk line
  // of round 1 would be the hundredth drop and end the call.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(send_raw(junk(i)));
    ASSERT_TRUE(send(*a_, kGood));
    ASSERT_EQ(recv(*b_), kGood) << "round " << round;
  }
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(send_raw(junk(i)));
  // The hundredth drop is a frame that does not authenticate.
  auto frame = *crypto::base64url_decode(forged_frame("{}"));
  // Breaks the tag so that the hundredth drop comes from the seal state's refusal, whereas
  // plaintext and bad base64 are dropped through `drop_line`. Reaching the limit here shows that
  // both add to the same run.
  frame.back() ^= 1;
  ASSERT_TRUE(send_raw(sealed_line(crypto::base64url_encode(frame))));
  // Starting the capture this late loses nothing: the junk lines wait in the socket, and b handles
  // all of them inside the one `recv` below.
  qv::testing::LogCapture logs;
  auto got = recv(*b_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), QvError(ErrorKind::Protocol, std::string(kDesync)));
  // This second warning is logged only where a frame is refused by the seal state; a run that ends
  // in `drop_line` returns the error without it.
  EXPECT_EQ(logs.count("control-seal session desynchronised: sustained run of frames that will not open"), 1u);
}

TEST_F(SealedLineTest, AcceptedFramesThatHoldNoMessage) {
  // A kind this build does not know is skipped.
  {
    qv::testing::LogCapture logs;
    ASSERT_TRUE(send_raw(sealed_line(forged_frame(R"({"type":"from-the-future","x":1})"))));
    // The follow-up is forged too, because the frame before it was accepted and moved b's window
    // far past a's own counters.
    ASSERT_TRUE(send_raw(sealed_line(forged_frame(*wires::encode_control_line(kGood)))));
    auto got = recv(*b_);
    EXPECT_EQ(got, kGood) << (got ? "" : got.error().text);
    EXPECT_EQ(logs.count("skipped unknown control line kind (forward-compat)"), 1u);
  }
  struct Case {
    std::string plaintext;
    std::string_view error_start;
  };
  // Each text fails at a different check: a byte 0xff never occurs in UTF-8, the second is valid
  // text but no JSON, and the third is a good line spoilt by its newline.
  const Case cases[] = {
      {"\xff\xfe{}", "sealed control line not utf-8: "},
      {"not json", "control decode: "},
      {"{\"type\":\"cancel\"}\n", "control line must not contain a newline"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(send_raw(sealed_line(forged_frame(c.plaintext))));
    // The cases share one connection, so each later one also shows that the error before it ended
    // a single call and not the line.
    auto got = recv(*b_);
    ASSERT_FALSE(got) << c.plaintext;
    EXPECT_EQ(got.error().kind, ErrorKind::Protocol);
    EXPECT_TRUE(got.error().text.starts_with(c.error_start)) << got.error().text;
  }
}

TEST_F(SealedLineTest, InnerFailureEndsTheCallWithItsOwnError) {
  // Closing a's socket makes b's pending read fail in the TCP transport; the text checked below is
  // that transport's own, passed on unchanged.
  raw_a_->close();
  auto got = recv(*b_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Transport);
  EXPECT_TRUE(got.error().text.starts_with("test line read: ")) << got.error().text;
}

// Equal values leave nothing to tell the two directions apart, so `create` has to return an error.
// Nothing is sent, so a fake inner transport is enough.
TEST(SealedControlTransport, RefusesEqualExchangeValues) {
  const crypto::SecretBytes secret = crypto::random_secret(32);
  const crypto::ByteArray<32> same{};
  auto t = SealedControlTransport::create(std::make_shared<qv::testing::FakeControlTransport>(), secret.key(), same,
                                          same, wire::kNoLane);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ErrorKind::CertInvalid);
}

TEST(SealedControlTransport, ReportsItsCarrierWithItsOwnLaneAndNoLocalAddress) {
  const crypto::SecretBytes secret = crypto::random_secret(32);
  crypto::ByteArray<32> mine{}, peer{};
  mine[0] = 1;
  wire::LaneId inner_lane{}, own_lane{};
  inner_lane[0] = 1;
  own_lane[0] = 2;
  const ports::SocketAddr local{"127.0.0.1", 4000};
  const ports::SocketAddr remote{"127.0.0.2", 5000};
  // The flags are chosen so that a forwarded value can be told from a fixed one: `sealed` is false
  // here yet must read true, and `local` is set yet must not be reported.
  auto inner = std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{
      .ble = true, .sealed = false, .lan = false, .direct = false, .local = local, .peer = remote, .lane = inner_lane});

  // Without a lane of its own the transport reports the inner one; with one, its own wins over the
  // inner lane.
  for (const auto& [lane, expected] : {std::pair{wire::kNoLane, inner_lane}, std::pair{own_lane, own_lane}}) {
    auto t = SealedControlTransport::create(inner, secret.key(), mine, peer, lane);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->lane_id(), expected);
    EXPECT_TRUE((*t)->is_ble());
    EXPECT_TRUE((*t)->is_sealed());
    EXPECT_FALSE((*t)->is_lan());
    EXPECT_FALSE((*t)->is_direct());
    EXPECT_EQ((*t)->local_addr(), std::nullopt);
    EXPECT_EQ((*t)->peer_addr(), remote);
    EXPECT_EQ((*t)->peer_tag(), "00000000");
  }
  asio::io_context ctx;
  auto t = std::move(*SealedControlTransport::create(inner, secret.key(), mine, peer, wire::kNoLane));
  // The lambda captures by reference, and its closure lives only to the end of this statement, so
  // the coroutine has to finish inside `run_awaitable`.
  run_awaitable(ctx, [&]() -> asio::awaitable<bool> {
    co_await t->flush();
    co_return true;
  }());
  EXPECT_EQ(inner->flushes(), 1u);
  EXPECT_EQ(short_id_or_unknown(""), "unknown");
}

}  // namespace
}  // namespace qv::control_seal
