// Two devices forming a direct Wi-Fi link in one process, over the in-memory
// platform and a sealed in-memory anchor, on one stepped clock.
#include "core/services/peer_wifi/service/peer_wifi_link.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/services/peer_wifi/state/link_snapshot.h"
#include "testing/log_capture.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"

namespace qv::peer_wifi {
namespace {

using testing::WifiPair;

// An empty optional means that side has not ended; otherwise it holds either the error or the held
// group. That is why the tests dereference twice to reach the hold.
struct Formation {
  std::optional<WifiResult<HeldGroup>> a;
  std::optional<WifiResult<HeldGroup>> b;
};

// Results come back through `out` because ASSERT_TRUE needs a function returning void. The spawned
// tasks write into it, so it must live until both have ended.
void form_both(WifiPair& pair, boost::asio::io_context& io, Formation& out) {
  testing::spawn_awaitable(io, run_peer_wifi_link(pair.context_a()), out.a);
  testing::spawn_awaitable(io, run_peer_wifi_link(pair.context_b()), out.b);
  pair.drive(io, [&] { return out.a && out.b; });
  ASSERT_TRUE(out.a && out.b) << "the formation did not end";
}

// Gives "(no error)" both for a side that succeeded and for one that has not ended.
std::string err(const std::optional<WifiResult<HeldGroup>>& r) {
  return r && !*r ? r->error().text() : std::string("(no error)");
}

TEST(PeerWifiLink, HostAndJoinFormMirrorImageLinks) {
  WifiPair pair;
  boost::asio::io_context io;
  Formation f;
  form_both(pair, io, f);
  ASSERT_TRUE(*f.a) << err(f.a);
  ASSERT_TRUE(*f.b) << err(f.b);
  // "a…" sorts first and both can host: A hosts, B joins.
  EXPECT_EQ((**f.a)->role(), sm::PeerWifiLane::Host);
  EXPECT_EQ((**f.b)->role(), sm::PeerWifiLane::Join);
  // The two links mirror each other: A's local address .1 is the host, and its peer address .2 is
  // what B reports as its own.
  EXPECT_EQ((**f.a)->link().local_ip, "127.0.78.1");
  EXPECT_EQ((**f.a)->link().peer_ip, "127.0.78.2");
  EXPECT_EQ((**f.b)->link().local_ip, "127.0.78.2");
  EXPECT_EQ(pair.a.consent->asked(), 1u);
  EXPECT_EQ(pair.b.consent->asked(), 1u);
  EXPECT_EQ(link_snapshot(pair.a.table, (**f.a)->key().link).kind, LinkSnapshot::Kind::Up);
  EXPECT_EQ(link_snapshot(pair.b.table, (**f.b)->key().link).kind, LinkSnapshot::Kind::Up);
  // The joiner announced its address (also as a sender would).
  bool announced = false;
  // The joiner's announcement is looked for among everything B sent: one candidate, made of B's
  // group address and the control port 53318 that join_steps passes on.
  for (const auto& m : pair.anchor_b->sent()) {
    if (const auto* c = std::get_if<wires::Candidates>(&m)) {
      announced = c->candidates.size() == 1 && c->candidates[0].addr == "127.0.78.2:53318";
    }
  }
  EXPECT_TRUE(announced);

  // Releasing both tears both groups down, once.
  (**f.a)->release_group();
  (**f.b)->release_group();
  (**f.a)->release_group();
  // A was released twice above and still left only once, so a second release_group on the same
  // hold does nothing.
  EXPECT_EQ(pair.a.platform->calls().leaves, 1u);
  EXPECT_EQ(pair.b.platform->calls().leaves, 1u);
  EXPECT_FALSE(pair.a.platform->group_up());
}

// The ids are the same as in the test above, where A hosts. Taking the hosting capability from A
// alone turns the roles round, so capability outweighs the order of the ids.
TEST(PeerWifiLink, SwappedCapabilitiesMakeTheOtherDeviceHost) {
  platform::PeerWifiCaps join_only = testing::host_and_join_caps();
  join_only.can_host_ap = false;
  WifiPair pair(join_only, testing::host_and_join_caps());
  boost::asio::io_context io;
  Formation f;
  form_both(pair, io, f);
  ASSERT_TRUE(*f.a) << err(f.a);
  ASSERT_TRUE(*f.b) << err(f.b);
  EXPECT_EQ((**f.a)->role(), sm::PeerWifiLane::Join);
  EXPECT_EQ((**f.b)->role(), sm::PeerWifiLane::Host);
}

TEST(PeerWifiLink, ADeclineEndsBothSidesAndIsRememberedForFiveMinutes) {
  WifiPair pair;
  // A is the elected host, so B is waiting for credentials when A's user says no. B learns of it
  // from the "failed" notice, not from a consent answer.
  pair.a.consent->set_answer(false);
  boost::asio::io_context io;
  Formation f;
  form_both(pair, io, f);
  EXPECT_EQ(err(f.a), "no consent to form a direct Wi-Fi link with device bbbbbbbb");
  EXPECT_EQ(err(f.b), "peer wi-fi handshake (await credentials): peer abandoned the formation");
  // Consent is settled before host_steps runs, so the platform was never asked for a group.
  EXPECT_EQ(pair.a.platform->calls().hosted.size(), 0u);
  // The decliner records no formation failure.
  EXPECT_FALSE(pair.a.state.quarantine_check(testing::kWifiDeviceB, pair.clock.mono_ms()));
  const std::uint64_t declined_at = pair.clock.mono_ms();
  // `asked` is the running total since the fixture was made, not the questions of this one
  // attempt.
  struct Case {
    std::uint64_t after_ms;
    std::size_t asked;
  };
  for (const Case c : {Case{299'000, 1}, Case{300'000, 2}}) {
    SCOPED_TRACE(c.after_ms);
    // The target is counted from the decline, not from the last case, because a formation may move
    // the stepped clock itself. If 2,000 ms have passed since the decline, the first case advances
    // 297,000 to land on 299,000.
    pair.clock.advance(declined_at + c.after_ms - pair.clock.mono_ms());
    Formation again;
    form_both(pair, io, again);
    EXPECT_EQ(err(again.a), "no consent to form a direct Wi-Fi link with device bbbbbbbb");
    // At 299 s the remembered no answers by itself and the total stays 1; at 300 s it has lapsed,
    // the user is asked again and the total becomes 2.
    EXPECT_EQ(pair.a.consent->asked(), c.asked);
  }
}

TEST(PeerWifiLink, TwoFailedFormationsQuarantineThePeerBeforeAnythingIsSent) {
  WifiPair pair;
  // Zero joins are allowed, so the very first one is refused.
  pair.b.platform->refuse_joins_after(0);
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Formation f;
    form_both(pair, io, f);
    // Only B's error is checked, because B's own platform refuses and it is B's quarantine of A
    // that the rest of the test looks at.
    EXPECT_EQ(err(f.b), "peer wi-fi join failed: transport error: the radio refused to join");
    pair.next_session();
  }
  // The two failed attempts did send messages, so the third is measured against this count and not
  // against zero.
  const std::size_t sent_before = pair.anchor_b->sent().size();
  Formation third;
  // Only B runs. formation_check refuses before the first message, so the attempt ends without a
  // peer to answer it.
  testing::spawn_awaitable(io, run_peer_wifi_link(pair.context_b()), third.b);
  pair.drive(io, [&] { return third.b.has_value(); });
  EXPECT_EQ(err(third.b), "direct Wi-Fi link to device aaaaaaaa is quarantined after repeated failures");
  EXPECT_EQ(pair.anchor_b->sent().size(), sent_before) << "a quarantined attempt sends nothing";
  // 30 s after the older failure a new attempt is made.
  pair.clock.advance(30'000);
  // Asks the state directly instead of forming again, since joins are still refused and another
  // attempt would add a failure.
  EXPECT_FALSE(pair.b.state.quarantine_check(testing::kWifiDeviceA, pair.clock.mono_ms()));
}

// The group key never crosses a line that is not sealed: the host refuses to
// send it and releases its group; the joiner hears the formation abandoned.
TEST(PeerWifiLink, AnUnsealedAnchorCarriesNoGroupKey) {
  WifiPair pair(testing::host_and_join_caps(), testing::host_and_join_caps(), /*sealed=*/false);
  boost::asio::io_context io;
  Formation f;
  form_both(pair, io, f);
  EXPECT_EQ(err(f.a), "peer wi-fi handshake (send credentials): the control anchor is not sealed; the group key is not sent");
  EXPECT_EQ(err(f.b), "peer wi-fi handshake (await credentials): peer abandoned the formation");
  // The group comes up before the credentials are sent, so the refusal finds one group hosted. The
  // failure path must then leave it, which gives one hosted, one left and none up.
  EXPECT_EQ(pair.a.platform->calls().hosted.size(), 1u);
  EXPECT_EQ(pair.a.platform->calls().leaves, 1u);
  EXPECT_FALSE(pair.a.platform->group_up());
  // Looks through everything A sent, as the "failed" notice may cross the unsealed line but
  // credentials may not.
  for (const auto& m : pair.anchor_a->sent()) EXPECT_FALSE(std::holds_alternative<wires::PeerWifiCreds>(m));
}

// A formation dropped in the middle of a step releases its group and its row,
// and counts nothing towards quarantine.
TEST(PeerWifiLink, ADroppedFormationReleasesItsGroup) {
  WifiPair pair;
  pair.b.platform->stay_silent_after_join(true);  // B's address never comes
  boost::asio::io_context io;
  Formation f;
  boost::asio::cancellation_signal stop_b;
  testing::spawn_awaitable(io, run_peer_wifi_link(pair.context_a()), f.a);
  // Spawned directly rather than through the helper, so that a cancellation slot can be bound to
  // B's task alone.
  boost::asio::co_spawn(io, run_peer_wifi_link(pair.context_b()),
                        boost::asio::bind_cancellation_slot(stop_b.slot(), [&](std::exception_ptr, WifiResult<HeldGroup> r) {
                          // Ended by the cancellation's error or by an error result: either way dropped.
                          f.b.emplace(std::move(r));
                        }));
  // Stops as soon as B's platform has recorded the join. B is then inside join_group, waiting for
  // an address that never comes, so the cancellation lands with a group to release.
  pair.drive(io, [&] { return !pair.b.platform->calls().joined.empty(); });
  ASSERT_EQ(pair.b.platform->calls().joined.size(), 1u);
  // The platform records the formation number with each join, which gives the row to look up after
  // the drop.
  const std::uint64_t link = pair.b.platform->calls().joined[0];
  stop_b.emit(boost::asio::cancellation_type::terminal);
  pair.drive(io, [&] { return f.b.has_value(); });
  ASSERT_TRUE(f.b.has_value());
  // When the task ends by an exception, co_spawn hands over a default result, which counts as a
  // success with a null pointer. Testing the pointer as well covers both endings.
  EXPECT_FALSE(*f.b && **f.b);
  EXPECT_EQ(pair.b.platform->calls().leaves, 1u);
  EXPECT_EQ(link_snapshot(pair.b.table, link).kind, LinkSnapshot::Kind::Gone);
  EXPECT_FALSE(pair.b.state.quarantine_check(testing::kWifiDeviceA, pair.clock.mono_ms()));
  // Two failures quarantine a peer, as the test above shows. One is added by hand: if the dropped
  // formation had counted, this would be the second and the check below would report a quarantine.
  pair.b.state.record_failure(testing::kWifiDeviceA, pair.clock.mono_ms());
  EXPECT_FALSE(pair.b.state.quarantine_check(testing::kWifiDeviceA, pair.clock.mono_ms()))
      << "the dropped formation must not have counted as a failure";
}

// leave_group names no group: an older formation's release must not tear
// down the group a newer formation holds.
TEST(PeerWifiLink, ReleasingAnOlderHoldLeavesTheNewerGroupUp) {
  WifiPair pair;
  boost::asio::io_context io;
  Formation first;
  form_both(pair, io, first);
  ASSERT_TRUE(*first.a) << err(first.a);
  Formation second;
  // The first formation is over on the table (the transfer moved on), the
  // adapter now hosts the second one.
  (**first.b)->release_group();
  pair.next_session();
  // Keeps A's first hold alive and unreleased while the second formation runs, so that its late
  // release can be tried against the newer group.
  auto hold_a = std::move(*first.a);
  form_both(pair, io, second);
  ASSERT_TRUE(*second.a) << err(second.a);
  // Read after the second formation is up, so any leave made on the way there is not blamed on the
  // older hold.
  const std::size_t leaves = pair.a.platform->calls().leaves;
  (*hold_a)->release_group();
  EXPECT_EQ(pair.a.platform->calls().leaves, leaves) << "the older hold tore down the newer group";
  EXPECT_TRUE(pair.a.platform->group_up());
  (**second.a)->release_group();
  // The newer hold still owns its group: its own release adds exactly one leave.
  EXPECT_EQ(pair.a.platform->calls().leaves, leaves + 1);
}

TEST(PeerWifiLink, AnAwdlElectionWithoutABridgeFailsTheRowAndTellsNobody) {
  platform::PeerWifiCaps awdl;
  awdl.awdl = true;
  WifiPair pair(awdl, awdl);
  auto ctx = pair.context_a();
  // Tokens are set straight on A's context. B never runs, so A's copy of the peer's advert is the
  // only one that needs its token.
  ctx.local_adv.awdl_token = std::string(32, 'c');
  ctx.peer_adv.awdl_token = std::string(32, 'd');
  boost::asio::io_context io;
  auto r = testing::run_awaitable(io, run_peer_wifi_link(ctx));
  // The optional must be filled and hold an error; an unfinished run would fail here too.
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text(), "apple-to-apple direct links (awdl) need a byte bridge, and none is registered");
  // The closing "failed" notice is left out for the AWDL role, and no earlier step sends anything,
  // so the anchor stays empty.
  EXPECT_TRUE(pair.anchor_a->sent().empty());
  EXPECT_EQ(pair.a.consent->asked(), 0u) << "AWDL keeps the station link: nobody is asked";
}

TEST(PeerWifiLink, TheLogOfAFormationHoldsNoGroupNameOrKey) {
  WifiPair pair;
  boost::asio::io_context io;
  Formation f;
  // Started before the formation, so lines from its first step on are captured.
  testing::LogCapture capture;
  form_both(pair, io, f);
  ASSERT_TRUE(*f.a && *f.b);
  std::string ssid;
  std::string psk;
  {
    // The simulated medium is shared by both platforms, so its groups are read under its lock. The
    // holds in `f` are still alive, which keeps the group there to be read.
    std::lock_guard lock(pair.medium->mu);
    ASSERT_EQ(pair.medium->groups.size(), 1u);
    ssid = pair.medium->groups.begin()->first;
    psk = pair.medium->groups.begin()->second.psk;
  }
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    // Message and fields are searched as one string, so a name or key passed as a log field is
    // found as well.
    const std::string line = e.message + e.fields;
    EXPECT_EQ(line.find(ssid), std::string::npos) << line;
    EXPECT_EQ(line.find(psk), std::string::npos) << line;
  }
}

// A bridge whose peer link is present from the start, so the wait for it can succeed without
// outside help. The counters show how often lanes were served and the session closed.
class PresentBridge final : public AwdlLinkBridge {
 public:
  bool platform_link_present() const override { return true; }
  boost::asio::awaitable<Status> serve_awdl_lanes() override {
    ++served;
    co_return Status{};
  }
  void close_awdl_session() override { ++closed; }
  int served = 0;
  int closed = 0;
};

// Stands in for the AWDL platform and only counts calls, so the test can pair the arming of a
// formation with the disarming of its release.
class CountingAwdl final : public platform::AwdlPlatform {
 public:
  void begin_formation(std::string, std::string) override { ++begins; }
  void arm() override { ++arms; }
  void disarm() override { ++disarms; }
  int begins = 0, arms = 0, disarms = 0;
};

TEST(PeerWifiLink, BothAwdlAdvertsFormAnAwdlLinkWithoutAsking) {
  // Both devices could host and join as well, so the roles below show that AWDL is elected ahead
  // of a hosted group.
  platform::PeerWifiCaps awdl = testing::host_and_join_caps();
  awdl.awdl = true;
  WifiPair pair(awdl, awdl);
  auto bridge_a = std::make_shared<PresentBridge>();
  auto bridge_b = std::make_shared<PresentBridge>();
  auto awdl_a = std::make_shared<CountingAwdl>();
  // Only A gets a counting adapter, so the begin, arm and disarm counts below speak for A's side
  // alone.
  pair.a.awdl_registry.set_adapter(awdl_a);
  auto ctx_a = pair.context_a();
  auto ctx_b = pair.context_b();
  ctx_a.env.awdl_registry = &pair.a.awdl_registry;
  ctx_b.env.awdl_registry = &pair.b.awdl_registry;
  ctx_a.awdl_bridge = bridge_a;
  ctx_b.awdl_bridge = bridge_b;
  // Each token is written twice, as one side's own and as the other side's view of its peer: the
  // 'c' token belongs to A and the 'd' token to B. Both contexts must agree for the elections to
  // match.
  ctx_a.local_adv.awdl_token = ctx_b.peer_adv.awdl_token = std::string(32, 'c');
  ctx_b.local_adv.awdl_token = ctx_a.peer_adv.awdl_token = std::string(32, 'd');
  boost::asio::io_context io;
  Formation f;
  testing::spawn_awaitable(io, run_peer_wifi_link(ctx_a), f.a);
  testing::spawn_awaitable(io, run_peer_wifi_link(ctx_b), f.b);
  pair.drive(io, [&] { return f.a && f.b; });
  ASSERT_TRUE(f.a && *f.a) << err(f.a);
  ASSERT_TRUE(f.b && *f.b) << err(f.b);
  EXPECT_EQ((**f.a)->role(), sm::PeerWifiLane::Awdl);
  EXPECT_EQ((**f.b)->role(), sm::PeerWifiLane::Awdl);
  EXPECT_EQ(pair.a.consent->asked() + pair.b.consent->asked(), 0u);
  EXPECT_EQ(awdl_a->begins, 1);
  EXPECT_EQ(awdl_a->arms, 1);
  EXPECT_EQ(bridge_a->served, 1);
  (**f.a)->release_group();
  // Releasing an AWDL hold undoes what forming it set up: the bridge session is closed once and
  // the single arm is matched by one disarm.
  EXPECT_EQ(bridge_a->closed, 1);
  EXPECT_EQ(awdl_a->disarms, 1);
  EXPECT_EQ(pair.a.platform->calls().leaves, 0u) << "an AWDL hold hosted and joined no group";
}

}  // namespace
}  // namespace qv::peer_wifi
