// The flows that wait for a dialed link: the parked pairings' table, which
// flow a landed link goes to, and what a failed or timed-out dial fails.
#include <gtest/gtest.h>

#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_post_pairing_claim.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "testing/log_capture.h"

namespace qv::ble::link_test {
namespace {

using qv::testing::eventually;

// Every waiting flow in one recorder: what waits is set per case, every call
// is written down as "<what> <key or pairing>[: <text>]".
class WaitingFlows final : public PairingLinkReceiver,
                           public QuickCodeLinkReceiver,
                           public EnrollLinkReceiver,
                           public InviteLinkReceiver {
 public:
  // Set these before the dial: the overrides read them without mu_, which guards only calls_. The
  // first three say whether a flow takes the link; runs_pairing is just the answer
  // run_pending_pairing gives.
  bool code_waits = false, invite_waits = false, enroll_waits = false, runs_pairing = true;

  void take_pairing_link(LinkHandoff) override {}
  // Noted even when the answer is false, so a refused pairing still shows that it was offered the
  // link before the link was released.
  bool run_pending_pairing(const PendingBlePairing& p, const DialedLink& l) override {
    note("run-pairing " + p.pairing_id + " on " + l.conn_id);
    return runs_pairing;
  }
  void pending_pairing_failed(const PendingBlePairing& p, const QvError& e) override {
    note("pairing-failed " + p.pairing_id + ": " + e.text);
  }
  void take_quick_code_link(LinkHandoff) override {}
  // Noted only when the code takes the link. An offer that is turned down leaves no trace, so the
  // expected calls list the takers alone.
  bool take_dialed_quick_code_link(const DialedLink& l) override {
    if (code_waits) note("quick-code " + l.conn_id);
    return code_waits;
  }
  // Noted whether or not something waits, as is drop_enroll_wait, so both appear in the failure
  // cases although no code or enrollment was set up.
  void fail_link_wait(std::string_view key, const QvError& e) override {
    note("fail-wait " + std::string(key) + ": " + e.text);
  }
  // A pairing without a session is not a rendezvous and gets false, which leaves its failure to
  // pending_pairing_failed. A true answer stands in for that report, so a case sees one of the two
  // notes and not both.
  bool rendezvous_dial_died(const PendingBlePairing& p, const QvError& e) override {
    if (!p.quick_share_session) return false;
    note("rendezvous-died " + p.pairing_id + ": " + e.text);
    return true;
  }
  void take_enroll_link(LinkHandoff) override {}
  bool take_dialed_enroll_link(const DialedLink& l) override {
    if (enroll_waits) note("enroll " + l.conn_id);
    return enroll_waits;
  }
  void drop_enroll_wait(std::string_view key) override { note("drop-enroll " + std::string(key)); }
  std::optional<std::string> take_invite_link(const DialedLink& l) override {
    if (!invite_waits) return std::nullopt;
    note("invite " + l.conn_id);
    return "inv-1";
  }
  // Returns an id only when an invite waits; the caller's "account invite dropped" log is checked
  // in a case where it does.
  std::optional<std::string> fail_invite(std::string_view key, std::string_view reason) override {
    if (!invite_waits) return std::nullopt;
    note("fail-invite " + std::string(key) + ": " + std::string(reason));
    return "inv-1";
  }

  // Returns a copy taken under the lock, because receivers may be called from the radio's queue or
  // a runtime task while the test reads.
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void note(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class BleLinkPendingTest : public LinkFixture {
 protected:
  void SetUp() override { fresh(); }
  // A new link, radio and set of flows (one per table case).
  void fresh() {
    // The old link goes first, before the radio and the receivers it was built with are replaced.
    drop_link();
    radio = std::make_shared<RecordingRadio>();
    flows = std::make_shared<WaitingFlows>();
    // One object fills four receiver slots, so calls() shows the order across the services and not
    // just within one.
    receivers.pairing = flows;
    receivers.quick_code = flows;
    receivers.enroll = flows;
    receivers.invite = flows;
    BleTimings t;
    t.sweep_period_ms = 100000;  // no sweep pass races the dial watch for the stale dial
    make(t);
    {
      // timed_out is shared with the link's callbacks, hence the lock. Clearing it lets a later
      // case wait for a size of exactly 1 without counting the case before it.
      std::lock_guard l(mu);
      timed_out.clear();
    }
    ASSERT_TRUE(link->start_ble_control("everyone"));
  }
  // Stage 0 is a pairing that still waits; a case passes 6 to park one that already counts as
  // cancelled, since anything above 4 does.
  static PendingBlePairing parked(std::string id, std::uint8_t stage = 0) {
    PendingBlePairing p;
    p.pairing_id = std::move(id);
    p.stage = stage;
    return p;
  }
  std::shared_ptr<WaitingFlows> flows = std::make_shared<WaitingFlows>();
};

TEST_F(BleLinkPendingTest, ParkedPairingsTable) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(link->add_pending_ble_pairing("key" + std::to_string(i), parked("p")));
  auto ninth = link->add_pending_ble_pairing("key8", parked("p9"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().text, "too many pending BLE pairings (cap 8)");
  EXPECT_TRUE(link->add_pending_ble_pairing("key3", parked("p3-again"))) << "a held key is replaced at the cap";

  // The other records share the id "p", while "mine" exists only under key0, so the cancel below
  // can hit no other record.
  ASSERT_TRUE(link->add_pending_ble_pairing("key0", parked("mine")));
  EXPECT_FALSE(link->cancel_pending_ble_pairing("nobody's"));
  EXPECT_TRUE(link->cancel_pending_ble_pairing("mine"));
  EXPECT_FALSE(link->cancel_pending_ble_pairing("mine")) << "already cancelled";
  EXPECT_TRUE(link->ble_pending_pairing()) << "the other keys still wait";
  struct Case {
    const char* name;
    bool replace;
    bool stored;
  };
  // The order of the two cases matters. The refused one leaves the cancelled record in place for
  // the second to replace; run the other way round, key0 would hold a waiting record and the
  // newcomer without the flag would be stored.
  for (const auto& c : {Case{"a cancelled record blocks a new one", false, false},
                        Case{"unless the new one replaces it", true, true}}) {
    SCOPED_TRACE(c.name);
    auto p = parked("next");
    p.replace = c.replace;
    auto s = link->add_pending_ble_pairing("key0", p);
    EXPECT_EQ(s.has_value(), c.stored);
    if (!c.stored) EXPECT_EQ(s.error().text, "pairing already in progress");
  }
  EXPECT_EQ(link->take_pending_pairing("key0")->pairing_id, "next");
  EXPECT_FALSE(link->take_pending_pairing("key0"));
  // Empties key1 to key7, so that the cancelled record parked next is the only one in the table
  // when ble_pending_pairing is asked.
  for (int i = 1; i < 8; ++i) (void)link->take_pending_pairing("key" + std::to_string(i));
  ASSERT_TRUE(link->add_pending_ble_pairing("key0", parked("gone")));
  ASSERT_TRUE(link->cancel_pending_ble_pairing("gone"));
  EXPECT_FALSE(link->ble_pending_pairing()) << "a cancelled pairing waits for nothing";
}

// The rows switch off one flow after another, so each shows who is next in line: code, invite,
// parked pairing, enrollment. A flow that takes the link ends the search, which is why a row has
// at most one call.
TEST_F(BleLinkPendingTest, ADialedLinkGoesToTheFirstFlowThatWaited) {
  struct Case {
    const char* name;
    bool code, invite, enroll;
    std::optional<std::uint8_t> pairing_stage;  // a parked pairing of the peer
    bool runs_pairing;
    std::vector<std::string> calls;
    bool released;        // the link was let go
    bool pairing_kept;    // the parked record is still there
  };
  const Case cases[] = {
      {"a typed quick-share code comes first", true, true, true, 0, true, {"quick-code conn1"}, false, true},
      {"then an account invite", false, true, true, 0, true, {"invite conn1"}, false, true},
      {"then a parked pairing", false, false, true, 0, true, {"run-pairing p1 on conn1"}, false, false},
      {"a parked pairing nothing runs releases the link", false, false, false, 0, false,
       {"run-pairing p1 on conn1"}, true, false},
      {"a cancelled pairing's link is closed unread", false, false, true, 6, true, {}, true, false},
      {"then an enrollment", false, false, true, std::nullopt, true, {"enroll conn1"}, false, false},
      {"nothing waits: the link stays for its proof", false, false, false, std::nullopt, true, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link, radio and recorder per row, so the disconnect counts and calls start from
    // nothing and no parked record carries over.
    fresh();
    flows->code_waits = c.code;
    flows->invite_waits = c.invite;
    flows->enroll_waits = c.enroll;
    flows->runs_pairing = c.runs_pairing;
    // Parked before the dial and under the key the dial uses; the landing link finds its pairing
    // by that key.
    if (c.pairing_stage) ASSERT_TRUE(link->add_pending_ble_pairing("peer", parked("p1", *c.pairing_stage)));
    qv::testing::LogCapture logs;
    ASSERT_TRUE(link->ble_dial_peer("peer", false));
    link->ble_on_connected("conn1", "peer", true, 185);
    // The disconnect may come from another task, so it is waited for rather than read at once.
    if (c.released) EXPECT_TRUE(eventually([&] { return radio->count("disconnect") == 1; }));
    else EXPECT_EQ(radio->count("disconnect"), 0u);
    EXPECT_EQ(flows->calls(), c.calls);
    // Taking the record is also the check. It is still there when a code or an invite got the link
    // first, and gone once the pairing was run, refused or found cancelled.
    EXPECT_EQ(link->take_pending_pairing("peer").has_value(), c.pairing_kept);
    // In the first row an invite waits too, but the code takes the link, so the invite pump is not
    // expected to start.
    if (c.invite && !c.code) EXPECT_EQ(logs.count("account invite link up; starting the invite pump"), 1u);
    if (c.pairing_stage == 6)
      EXPECT_EQ(logs.count("a link landed for a cancelled pairing; closing it, nothing is sent"), 1u);
  }
}

// No pairing is parked here, so no pairing failure is expected. The invite's reason also differs
// from the timeout's: a reported failure says the dial failed, a silent one that it produced no
// link.
TEST_F(BleLinkPendingTest, AFailedDialFailsWhatWaitedForIt) {
  flows->invite_waits = true;
  qv::testing::LogCapture logs;
  ASSERT_TRUE(link->ble_dial_peer("peer", false));
  link->ble_on_dial_failed("peer");
  EXPECT_EQ(flows->calls(), (std::vector<std::string>{
                                "fail-wait peer: BLE dial failed before the handshake started",
                                "drop-enroll peer",
                                "fail-invite peer: the dial to the target failed before a link came up",
                            }));
  EXPECT_EQ(logs.count("account invite dropped: the dial to the target failed before a link came up"), 1u);
}

// The dial gets no result from the radio, so the watch has to end it. On the test clock the role
// reaches state 4 after 20000 ms, and the timeout is reported after a further 5000 ms.
TEST_F(BleLinkPendingTest, ADialThatProducesNoLinkFailsOnlyWhatWaitedForIt) {
  const std::string kTimedOut = "BLE dial timed out (no connect result)";
  struct Case {
    const char* name;
    bool rendezvous;
    bool replaced_during_the_wait;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a parked pairing fails", false, false,
       {"pairing-failed p1: " + kTimedOut, "drop-enroll peer",
        "fail-invite peer: the dial to the target produced no link"}},
      {"a rendezvous reports its window failed", true, false,
       {"rendezvous-died p1: " + kTimedOut, "drop-enroll peer",
        "fail-invite peer: the dial to the target produced no link"}},
      {"a newer pairing of the key is left alone", false, true,
       {"drop-enroll peer", "fail-invite peer: the dial to the target produced no link"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    flows->invite_waits = true;
    auto p = parked("p1");
    // The presence of a session is what makes this a rendezvous; the recorder does not look at its
    // value.
    if (c.rendezvous) p.quick_share_session = "qs-1";
    ASSERT_TRUE(link->add_pending_ble_pairing("peer", p));
    // Read before the dial, so both deadlines below can be given as offsets from the same start.
    const std::uint64_t t0 = clock.mono_ms();
    ASSERT_TRUE(link->ble_dial_peer("peer", false));
    link->spawn_dial_watch("peer");
    // Parked after the watch has started, so the watch finds p2 where p1 was. No replace flag is
    // needed, because p1 is at stage 0 and a waiting record may be overwritten.
    if (c.replaced_during_the_wait) ASSERT_TRUE(link->add_pending_ble_pairing("peer", parked("p2")));
    // Advancing the clock before the watch sleeps on this deadline would move time past it too
    // early, so the test waits for the sleeper first. The same holds for the second step, which
    // ends at t0 + 25000.
    ASSERT_TRUE(clock.wait_for_sleeper(t0 + 20000));
    clock.advance(20000);
    ASSERT_TRUE(eventually([&] { return link->role_state_of("peer") == 4; }));
    ASSERT_TRUE(clock.wait_for_sleeper(t0 + 25000));
    clock.advance(5000);
    // The calls are compared only after the timeout has been reported, so the watch is not read
    // halfway through its work.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(mu);
      return timed_out.size() == 1;
    }));
    EXPECT_EQ(flows->calls(), c.calls);
    EXPECT_EQ(link->take_pending_pairing("peer").has_value(), c.replaced_during_the_wait);
  }
}

// Calls the link's bookkeeping directly with the outcome of a pairing, instead of running one, and
// checks the traces it leaves on the radio, the address table, the conn and the post-pairing
// listener.
TEST_F(BleLinkPendingTest, WhatAPairingRunOnADialedLinkLeavesBehind) {
  const std::string dev(64, 'e');
  struct Case {
    const char* name;
    bool paired;
    bool quick_share;
    // What is expected afterwards. The three rows differ mainly in the last columns: a quick share
    // keeps a redial address but does not authenticate the conn, and a full pairing does the
    // reverse.
    bool withdrawn, recorded, authenticated, address_kept, adopted;
  };
  const Case cases[] = {
      {"a failed pairing withdraws our central", false, false, true, false, false, false, false},
      {"a quick share keeps the address for a redial", true, true, false, true, false, true, true},
      {"a full pairing authenticates the conn", true, false, false, true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The adopted link is served only while the peer is paired or shares.
    if (c.paired && c.quick_share) trust->mark_quick_share_peer(dev);
    if (c.paired && !c.quick_share) trust->set_tier(dev, wires::PeerTier::Paired);
    ASSERT_TRUE(link->ble_dial_peer("addr-1", false));
    link->ble_on_connected("conn1", "addr-1", true, 185);
    // No device id means that the pairing failed; the quick-share flag matters to the expectations
    // only when there is one.
    link->record_quick_share_dial_addr("conn1", "addr-1", c.paired ? std::optional<std::string>(dev) : std::nullopt,
                                       c.quick_share);
    // Withdrawing our central and disconnecting are separate radio calls: a failed pairing makes
    // the first and must not make the second.
    EXPECT_EQ(radio->count("release_central"), c.withdrawn ? 1u : 0u);
    EXPECT_EQ(radio->count("disconnect"), 0u) << "the peer's own link is left alone";
    // An address with no recorded device resolves to itself, so the failed case gets "addr-1"
    // back.
    EXPECT_EQ(link->resolve_ble_peer_id("addr-1"), c.recorded ? dev : "addr-1");
    EXPECT_EQ(link->ble_conn_is_authenticated("conn1"), c.authenticated);
    EXPECT_EQ(link->reconnect_peer_get(dev), c.address_kept ? std::optional<std::string>("addr-1") : std::nullopt);
    // Adopted: a send reads through the post-pairing listener's claim (else
    // a plain wire of its own).
    auto wire = [&] { return *runtime->block_on(link->ble_wire_for_conn(dev, link->ble_raw_conn_for("conn1"))); };
    // Both outcomes yield a wire, so the type has to tell them apart: the cast succeeds only for
    // the one that reads through the listener's claim.
    EXPECT_EQ(std::dynamic_pointer_cast<ClaimedPostPairingWire>(wire()) != nullptr, c.adopted);
  }
}

// A pairing that finishes after its link already ended adopts nothing: the
// next link on the same conn id (the peer back after a restart) is adopted
// and served, not taken for one a listener already reads.
TEST_F(BleLinkPendingTest, APairingThatOutlivesItsLinkLeavesTheConnIdFree) {
  const std::string dev(64, 'e');
  fresh();
  trust->set_tier(dev, wires::PeerTier::Paired);
  ASSERT_TRUE(link->ble_dial_peer("addr-1", false));
  link->ble_on_connected("conn1", "addr-1", true, 185);
  // The link ends before the result is recorded; this order is the point of the test.
  link->ble_on_disconnected("conn1");
  // The same arguments as a successful full pairing, only too late, so that the ended link is the
  // one reason nothing is adopted.
  link->record_quick_share_dial_addr("conn1", "addr-1", dev, false);
  EXPECT_FALSE(link->serves_post_pairing("conn1"));
  // The same address and conn id are used again on purpose: a claim left behind under "conn1"
  // would collide with this link.
  ASSERT_TRUE(link->ble_dial_peer("addr-1", false));
  link->ble_on_connected("conn1", "addr-1", true, 185);
  link->run_reconnect_burst("conn1", dev);
  EXPECT_TRUE(link->serves_post_pairing("conn1"));
  const auto wire = *runtime->block_on(link->ble_wire_for_conn(dev, link->ble_raw_conn_for("conn1")));
  EXPECT_NE(std::dynamic_pointer_cast<ClaimedPostPairingWire>(wire), nullptr)
      << "a send on the new link reads through its post-pairing listener";
}

}  // namespace
}  // namespace qv::ble::link_test
