/*
 * Drives a real PairStateEngine through its public calls with a scripted host, a hand-moved clock
 * and a send that records what it is given, then checks the replies, the queued state, the gauge
 * and the printed lines. Payloads go in as the encoded text a peer would write, so the codec and
 * the proof functions take part too. Time moves when a test advances the clock, which makes the 30
 * s floor and the 24 h lifetime exact. The fixture is built anew for each test that uses it; the
 * forgery test sets up two engines of its own.
 */
#include "core/services/pair_state/pair_state_engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/domain/pair_state/pair_state_codec.h"
#include "core/domain/pair_state/pair_state_proof.h"
#include "core/obs/metrics.h"
#include "core/services/pair_state/pair_state_test_host_internal.h"
#include "testing/log_capture.h"

namespace qv::pair_state {
namespace detail_engine_test {

using test::Printed;
using test::RecordingSend;
using test::ScriptedHost;

// Log lines show the first 16 characters of an id, so the expected texts below carry sixteen b's.
// The id must differ from the host's own, which is 64 a's.
const std::string kPeer = std::string(64, 'b');

// The engine keeps a reference to the clock and a sink that appends to `printed`, so both are
// declared before it and destroyed after it.
struct EngineFixture : ::testing::Test {
  testing::ManualClock clock;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  Printed printed;
  PairStateEngine engine{host, clock, {}, printed.sink()};
  boost::asio::io_context io;

  PairStateMessage decode(const wires::ControlMessage& m) {
    auto got = decode_pair_state_payload(std::get<wires::PairState>(m).payload.payload);
    EXPECT_TRUE(got);
    return *got;
  }
  // The ack the peer would give to the outstanding check.
  std::string ack_from_peer(crypto::ByteView nonce) {
    // The sender's id comes before the receiver's in the proof input. This is the peer speaking,
    // so kPeer leads; the reply checked in the first test has the two the other way round.
    const auto proof = pair_state_proof(test::test_key(7).key(), PairStateKind::PairAck, kPeer, host->own, nonce);
    return encode_pair_state_hex(PairStateMessage::ack(proof));
  }
  std::int64_t gauge() { return obs::outbox_depth_gauge()->load(); }
};

TEST_F(EngineFixture, ACheckIsAnsweredWithAProofOrUnknownPeer) {
  const crypto::ByteArray<16> nonce{9};
  const auto check = encode_pair_state_hex(PairStateMessage::check(nonce));
  auto reply = engine.handle_pair_state_frame("c1", kPeer, check);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, wires::ControlMessage(wires::UnknownPeer{""}));
  host->keys[kPeer] = 7;
  reply = engine.handle_pair_state_frame("c1", kPeer, check);
  ASSERT_TRUE(reply);
  const auto ack = decode(*reply);
  EXPECT_EQ(ack.kind, PairStateKind::PairAck);
  EXPECT_TRUE(verify_pair_state_proof(test::test_key(7).key(), PairStateKind::PairAck, host->own, kPeer, nonce, ack.proof));
  // A malformed carrier is dropped with its line and never answered.
  EXPECT_FALSE(engine.handle_pair_state_frame("c9", kPeer, "a3zz"));
  EXPECT_EQ(printed.count("[quorvane/pair-state] dropping malformed pair-state carrier on conn c9"), 1u);
}

TEST_F(EngineFixture, ChecksRespectTheFloorAndOnlyAMatchingAckClearsStrikes) {
  RecordingSend send;
  test::run(io, engine.send_pair_check(kPeer, send.op()));
  EXPECT_TRUE(send.sent->empty());  // not paired: no check
  host->keys[kPeer] = 7;
  // One strike is placed first so that a wrongly accepted ack would show as a count of 0.
  engine.strikes().strike(kPeer, "c0");
  // No time has passed since the refused attempt, so that attempt must not have started the floor.
  // This check goes out at 0 s, and the one at 10 s is held back, which leaves one send in total.
  test::run(io, engine.send_pair_check(kPeer, send.op()));
  clock.advance(10'000);
  test::run(io, engine.send_pair_check(kPeer, send.op()));
  EXPECT_EQ(send.sent->size(), 1u);
  const auto first = decode(send.sent->at(0)).nonce;

  // A correct ack with no outstanding check is ignored: the flag is set here,
  // so first an ack over a nonce that is not the outstanding one.
  const crypto::ByteArray<16> other{1};
  engine.handle_pair_state_frame("c1", kPeer, ack_from_peer(other));
  EXPECT_EQ(printed.count("ignoring pair-ack from bbbbbbbbbbbbbbbb (no matching outstanding check or proof failed)"), 1u);
  EXPECT_EQ(engine.strikes().count(kPeer), 1u);

  clock.advance(21'000);  // 31 s after the first
  test::run(io, engine.send_pair_check(kPeer, send.op()));
  ASSERT_EQ(send.sent->size(), 2u);
  const auto second = decode(send.sent->at(1)).nonce;
  // An ack over the older nonce is ignored; the current one clears the strikes.
  engine.handle_pair_state_frame("c1", kPeer, ack_from_peer(first));
  EXPECT_EQ(engine.strikes().count(kPeer), 1u);
  engine.handle_pair_state_frame("c1", kPeer, ack_from_peer(second));
  EXPECT_EQ(engine.strikes().count(kPeer), 0u);
  EXPECT_FALSE(engine.heartbeat(kPeer)->outstanding);
  // Once answered, the same correct ack again has no outstanding check.
  engine.handle_pair_state_frame("c1", kPeer, ack_from_peer(second));
  // Three refusals share this prefix: the unknown nonce, the replaced first nonce and the repeated
  // second one.
  EXPECT_EQ(printed.count("ignoring pair-ack"), 3u);
}

TEST_F(EngineFixture, AVerifiedUnpairIsDeferredWhileATransferRunsAndDowngradesAfter) {
  host->keys[kPeer] = 7;
  const crypto::ByteArray<16> nonce{3};
  const auto proof = pair_state_proof(test::test_key(7).key(), PairStateKind::Unpair, kPeer, host->own, nonce);
  const auto notice = encode_pair_state_hex(PairStateMessage::unpair(proof, nonce));
  // Queued so that the later emptiness of the queue shows the peer was forgotten.
  engine.queue_notice(kPeer, PairStateMessage::check(nonce));
  for (auto running : {sm::PeerTransferVerdictKind::No, sm::PeerTransferVerdictKind::Defer,
                       sm::PeerTransferVerdictKind::InUse}) {
    testing::LogCapture logs;
    // One row still running is enough to defer, even behind a row that answered Yes.
    host->verdicts = {sm::PeerTransferVerdict(sm::PeerTransferVerdictKind::Yes), sm::PeerTransferVerdict(running)};
    engine.handle_pair_state_frame("c1", kPeer, notice);
    EXPECT_EQ(logs.count("verified unpair DEFERRED: a transfer with this peer is running"), 1u);
    EXPECT_TRUE(host->unpaired.empty());
  }
  host->verdicts = {sm::PeerTransferVerdict(sm::PeerTransferVerdictKind::RowsEnded)};
  // The host has no running row now, so the same bytes take effect; ScriptedHost erases the key on
  // unpair, which sets up the no-record case at the end.
  engine.handle_pair_state_frame("c1", kPeer, notice);
  EXPECT_EQ(host->unpaired, std::vector<std::string>{kPeer});
  ASSERT_EQ(host->reports.size(), 1u);
  EXPECT_EQ(host->reports[0].second, PairingState::Unpaired);
  EXPECT_EQ(printed.count("[quorvane/pair-state] verified unpair from bbbbbbbbbbbbbbbb — downgraded"), 1u);
  EXPECT_TRUE(engine.queued(kPeer).empty());  // the peer is forgotten
  // Now there is no record: the same notice is ignored with its line.
  engine.handle_pair_state_frame("c1", kPeer, notice);
  EXPECT_EQ(printed.count("unpair from bbbbbbbbbbbbbbbb with no local record — ignoring"), 1u);
}

// The forged unpair: an attacker sends A a pair-check in B's name and replays
// A's answer to B as an unpair with the same nonce and proof.
TEST(PairStateForgery, AnAckMadeForAnyoneIsNoUnpairNotice) {
  testing::ManualClock clock;
  auto a_host = std::make_shared<ScriptedHost>();
  auto b_host = std::make_shared<ScriptedHost>();
  const std::string a_id = a_host->own, b_id = std::string(64, 'b');
  // Both hosts start with the same id, so one must be changed before either engine works with the
  // other.
  b_host->own = b_id;
  a_host->keys[b_id] = 7;
  b_host->keys[a_id] = 7;
  Printed printed;
  PairStateEngine a(a_host, clock, {}, printed.sink());
  PairStateEngine b(b_host, clock, {}, printed.sink());
  const crypto::ByteArray<16> nonce{0x42};
  auto answer = a.handle_pair_state_frame("x", b_id, encode_pair_state_hex(PairStateMessage::check(nonce)));
  ASSERT_TRUE(answer);
  auto ack = decode_pair_state_payload(std::get<wires::PairState>(*answer).payload.payload);
  ASSERT_TRUE(ack);
  // Key, nonce, sender and receiver match what B expects of an unpair from A. The kind mixed into
  // the proof is the one difference, so the refusal here depends on it.
  b.handle_pair_state_frame("y", a_id, encode_pair_state_hex(PairStateMessage::unpair(ack->proof, nonce)));
  EXPECT_TRUE(b_host->unpaired.empty());
  EXPECT_TRUE(b_host->keys.contains(a_id));
  EXPECT_EQ(printed.count("[quorvane/pair-state] IGNORING unpair from " + a_id.substr(0, 16) +
                          " — proof did not verify (not key holder; no downgrade)"),
            1u);
}

TEST_F(EngineFixture, OutboxAgesOutKeepsOneNoticePerKindAndBoundsItsPeers) {
  const crypto::ByteArray<16> n1{1}, n2{2};
  const auto unpair = [](const crypto::ByteArray<16>& n) { return PairStateMessage::unpair(crypto::Bytes(32, 5), n); };
  engine.queue_notice(kPeer, unpair(n1));
  engine.queue_notice(kPeer, unpair(n2));
  ASSERT_EQ(engine.queued(kPeer).size(), 1u);
  EXPECT_EQ(engine.queued(kPeer)[0].notice.nonce, crypto::Bytes(n2.begin(), n2.end()));
  EXPECT_EQ(gauge(), 1);
  // Peers 1 to 255 join kPeer to make 256. One more must push out a whole queue, so the depth
  // stays at 256 and the newcomer is kept; which peer goes is left unchecked.
  for (int i = 1; i < 256; ++i) engine.queue_notice(fmt::format("{:064}", i), unpair(n1));
  EXPECT_EQ(engine.outbox_depth(), 256u);
  engine.queue_notice("the 257th", unpair(n1));
  EXPECT_EQ(engine.outbox_depth(), 256u);
  EXPECT_EQ(gauge(), 256);
  EXPECT_EQ(engine.queued("the 257th").size(), 1u);
}

TEST_F(EngineFixture, FlushSendsLiveNoticesDropsOldOnesAndStopsAtTheFirstFailure) {
  struct Case {
    std::string name;
    std::uint64_t age_ms;
    std::size_t sent;
  };
  // 23 h is 82,800,000 ms, inside the lifetime of 86,400,000 ms; 86,401,000 ms is one second past
  // it. The clock is not reset between cases, and the age counts from the queueing in the same
  // round.
  for (const auto& c : {Case{"23 h old is sent", 23 * 3'600'000ull, 1}, Case{"24 h + 1 s old is dropped", 86'401'000, 0}}) {
    SCOPED_TRACE(c.name);
    RecordingSend send;
    engine.queue_notice(kPeer, PairStateMessage::unpair(crypto::Bytes(32, 5), crypto::Bytes(16, 1)));
    clock.advance(c.age_ms);
    EXPECT_EQ(engine.has_live_notice(kPeer), c.sent == 1);
    test::run(io, engine.flush_pair_state_outbox(kPeer, send.op()));
    EXPECT_EQ(send.sent->size(), c.sent);
    EXPECT_TRUE(engine.queued(kPeer).empty());
    EXPECT_EQ(gauge(), 0);
  }
  // Three kinds queued; the second send fails: it and the third stay queued.
  RecordingSend send;
  send.fail_at->push_back(2);
  // The kinds differ, so none of the three notices replaces another.
  engine.queue_notice(kPeer, PairStateMessage::unpair(crypto::Bytes(32, 5), crypto::Bytes(16, 1)));
  engine.queue_notice(kPeer, PairStateMessage::check(crypto::Bytes(16, 2)));
  engine.queue_notice(kPeer, PairStateMessage::ack(crypto::Bytes(32, 3)));
  test::run(io, engine.flush_pair_state_outbox(kPeer, send.op()));
  // The failed send is recorded too, hence 2 here, although one notice was delivered and two stay
  // queued.
  EXPECT_EQ(send.sent->size(), 2u);
  ASSERT_EQ(engine.queued(kPeer).size(), 2u);
  EXPECT_EQ(engine.queued(kPeer)[0].notice.kind, PairStateKind::PairCheck);
  EXPECT_EQ(printed.count("[quorvane/pair-state] outbox flush to bbbbbbbbbbbbbbbb deferred: ble link gone"), 1u);
  EXPECT_EQ(gauge(), 2);
  // The next flush delivers the rest.
  RecordingSend again;
  test::run(io, engine.flush_pair_state_outbox(kPeer, again.op()));
  EXPECT_EQ(again.sent->size(), 2u);
  EXPECT_FALSE(engine.has_live_notice(kPeer));
  EXPECT_EQ(gauge(), 0);
}

TEST_F(EngineFixture, ForgettingAPeerDropsEveryTableEntry) {
  // Without a key no check would go out, no heartbeat entry would exist, and its expectation below
  // would hold without testing anything.
  host->keys[kPeer] = 7;
  RecordingSend send;
  test::run(io, engine.send_pair_check(kPeer, send.op()));
  engine.strikes().strike(kPeer, "c0");
  engine.queue_notice(kPeer, PairStateMessage::check(crypto::Bytes(16, 1)));
  engine.friend_asks().record_incoming(kPeer, BindingToken{7}, "acct", "@who");
  engine.forget_peer(kPeer);
  EXPECT_FALSE(engine.heartbeat(kPeer));
  EXPECT_EQ(engine.strikes().count(kPeer), 0u);
  EXPECT_TRUE(engine.queued(kPeer).empty());
  EXPECT_EQ(engine.friend_asks().size(), 0u);
}

}  // namespace detail_engine_test
}  // namespace qv::pair_state
