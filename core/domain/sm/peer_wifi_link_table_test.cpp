#include "core/domain/sm/peer_wifi_link_table.h"

#include <gtest/gtest.h>

#include "core/domain/sm/sm_test_util.h"
#include "testing/manual_clock.h"

namespace qv::sm {
namespace detail_peer_wifi_link_table_test {

using St = PeerWifiLinkState;
using Ev = PeerWifiLinkEvent;
using Out = PeerWifiLinkOutcome;
using Outs = std::vector<PeerWifiLinkOutcome>;
using Lines = std::vector<std::string>;
using Report = PeerWifiAdapterReport;

PeerWifiLinkKey key(std::uint64_t link, PeerWifiLane lane = PeerWifiLane::Host, std::string peer = "peer") {
  return {std::move(peer), link, lane};
}

std::optional<St> state_of(const PeerWifiLinkTable& t, const PeerWifiLinkKey& k) {
  return t.read([&](const PeerWifiLinkRows& rows) -> std::optional<St> {
    if (const auto* r = rows.find(k)) return r->state;
    return std::nullopt;
  });
}

// Walks a fresh row of `lane` into `state` at time `now`.
void bring_to(PeerWifiLinkTable& t, const PeerWifiLinkKey& k, St state, std::int64_t now) {
  t.apply(Ev::open(k, "owner-" + std::to_string(k.link), std::string(32, 'a')), now);
  if (state == St::Consent) return;
  t.apply(Ev::consent_answer(k, true), now);
  if (state == St::Forming) return;
  t.apply(Ev::formed(k, {}), now);
  if (state == St::Up) return;
  t.apply(Ev::close(k, "group released"), now);
}

TEST(PeerWifiLinkTable, EventsMoveRowsAsTheirStateAllows) {
  struct Case {
    St from;
    PeerWifiLane lane;
    Ev event;
    std::optional<St> to;  // nullopt: removed
    Outs outcomes;
    std::string cause;  // empty: nothing logged
  };
  const auto host = key(5);
  const auto awdl = key(5, PeerWifiLane::Awdl);
  const Case cases[] = {
      {St::Consent, PeerWifiLane::Host, Ev::open(host, "x", "s"), St::Consent, {Out::busy()}, ""},
      {St::Consent, PeerWifiLane::Host, Ev::consent_answer(host, true), St::Forming, {Out::form(PeerWifiLane::Host, 5)}, "consent granted"},
      {St::Consent, PeerWifiLane::Awdl, Ev::consent_answer(awdl, true), St::Forming, {Out::form(PeerWifiLane::Awdl, 5)}, "consent granted"},
      {St::Consent, PeerWifiLane::Host, Ev::consent_answer(host, false), std::nullopt, {}, "consent declined"},
      {St::Forming, PeerWifiLane::Host, Ev::consent_answer(host, false), St::Forming, {}, ""},
      {St::Consent, PeerWifiLane::Host, Ev::formed(host, {}), St::Up, {}, "formed"},
      {St::Forming, PeerWifiLane::Host, Ev::formed(host, {}), St::Up, {}, "formed"},
      {St::Draining, PeerWifiLane::Host, Ev::formed(host, {}), St::Draining, {}, ""},
      {St::Up, PeerWifiLane::Host, Ev::formation_failed(host), std::nullopt, {}, "formation failed"},
      {St::Draining, PeerWifiLane::Host, Ev::formation_failed(host), std::nullopt, {}, "formation failed"},
      {St::Consent, PeerWifiLane::Host, Ev::close(host, "group released"), std::nullopt, {}, "group released"},
      {St::Forming, PeerWifiLane::Host, Ev::close(host, "group released"), St::Draining, {Out::release(5)}, "group released"},
      {St::Up, PeerWifiLane::Host, Ev::close(host, "group released"), St::Draining, {Out::release(5)}, "group released"},
      {St::Up, PeerWifiLane::Awdl, Ev::close(awdl, "group released"), std::nullopt, {Out::release(5)}, "group released"},
      {St::Forming, PeerWifiLane::Awdl, Ev::close(awdl, "group released"), std::nullopt, {Out::release(5)}, "group released"},
      {St::Draining, PeerWifiLane::Host, Ev::close(host, "group released"), St::Draining, {}, ""},
  };
  for (const auto& c : cases) {
    const auto k = key(5, c.lane);
    SCOPED_TRACE(std::string(state_name(c.from)) + " " + std::string(lane_name(c.lane)) + " event " +
                 std::to_string(static_cast<int>(c.event.kind)));
    PeerWifiLinkTable t;
    bring_to(t, k, c.from, 1'000);
    qv::testing::LogCapture cap;
    EXPECT_EQ(t.apply(c.event, 1'500), c.outcomes);
    EXPECT_EQ(state_of(t, k), c.to);
    const Lines lines = test::transitions(cap);
    if (c.cause.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      const std::string to = c.to ? "Some(" + std::string(state_name(*c.to)) + ")" : "None";
      EXPECT_EQ(lines[0], test::line("peer_wifi_link", "peer", lane_name(c.lane), "5",
                                     "Some(" + std::string(state_name(c.from)) + ")", to, 500, c.cause));
    }
  }
}

TEST(PeerWifiLinkTable, OpenLogsTheNewRowAndEventsForMissingRowsDoNothing) {
  PeerWifiLinkTable t;
  qv::testing::LogCapture cap;
  EXPECT_EQ(t.apply(Ev::consent_answer(key(1), true), 0), Outs{});
  EXPECT_EQ(t.apply(Ev::close(key(1), "x"), 0), Outs{});
  EXPECT_EQ(t.apply(Ev::open(key(1), "owner", std::string(32, 'b')), 0), Outs{Out::opened()});
  EXPECT_EQ(test::transitions(cap),
            (Lines{test::line("peer_wifi_link", "peer", "host", "1", "None", "Some(Consent)", 0, "open")}));
  EXPECT_TRUE(test::stales(cap).empty());
}

TEST(PeerWifiLinkTable, TimersExpireAtExactlyTheirLimits) {
  qv::testing::ManualClock clock{1'700'000'000'000, 0};
  auto now = [&] { return static_cast<std::int64_t>(clock.mono_ms()); };
  PeerWifiLinkTable t;
  const auto consent = key(1);
  const auto forming = key(2);
  bring_to(t, consent, St::Consent, now());
  bring_to(t, forming, St::Forming, now());

  clock.advance(34'999);
  EXPECT_EQ(t.apply(Ev::open(key(9, PeerWifiLane::Join, "other"), "o9", "s"), now()), Outs{Out::opened()});
  EXPECT_EQ(state_of(t, consent), St::Consent);

  // At 35,000 ms the expiry pass removes the row before the late answer is looked at.
  clock.advance(1);
  qv::testing::LogCapture cap;
  EXPECT_EQ(t.apply(Ev::consent_answer(consent, true), now()), Outs{});
  EXPECT_EQ(state_of(t, consent), std::nullopt);
  EXPECT_EQ(test::transitions(cap),
            (Lines{test::line("peer_wifi_link", "peer", "host", "1", "Some(Consent)", "None", 35'000,
                              "consent expired")}));

  clock.advance(240'000 - 35'000 - 1);  // the Forming row has been Forming 239,999 ms
  EXPECT_EQ(t.apply(Ev::formation_failed(key(77)), now()), Outs{});
  EXPECT_EQ(state_of(t, forming), St::Forming);
  clock.advance(1);
  EXPECT_EQ(t.apply(Ev::formation_failed(key(77)), now()), Outs{Out::release(2)});
  EXPECT_EQ(state_of(t, forming), St::Draining);
  EXPECT_EQ(test::transitions(cap).back(),
            test::line("peer_wifi_link", "peer", "host", "2", "Some(Forming)", "Some(Draining)", 240'000,
                       "formation ceiling"));

  clock.advance(14'999);
  EXPECT_EQ(t.apply(Ev::formation_failed(key(77)), now()), Outs{});
  clock.advance(1);
  EXPECT_EQ(t.apply(Ev::formation_failed(key(77)), now()), Outs{Out::release(2)});
  EXPECT_EQ(state_of(t, forming), std::nullopt);
  EXPECT_EQ(test::transitions(cap).back(),
            test::line("peer_wifi_link", "peer", "host", "2", "Some(Draining)", "None", 15'000, "drain expired"));
}

TEST(PeerWifiLinkTable, OneFormationPerOwnerAtATime) {
  PeerWifiLinkTable t;
  qv::testing::LogCapture cap;
  const auto first = key(1, PeerWifiLane::Host, "peer-a");
  const auto second = key(2, PeerWifiLane::Join, "peer-b");
  const auto same_link_other_lane = key(1, PeerWifiLane::Join, "peer-a");
  EXPECT_EQ(t.apply(Ev::open(first, "shared-owner", "s1"), 0), Outs{Out::opened()});
  EXPECT_EQ(t.apply(Ev::open(second, "shared-owner", "s2"), 0), Outs{Out::busy()});
  EXPECT_EQ(t.apply(Ev::open(same_link_other_lane, "shared-owner", "s2"), 0), Outs{Out::busy()});
  t.apply(Ev::consent_answer(first, true), 0);
  EXPECT_EQ(t.apply(Ev::open(second, "shared-owner", "s2"), 0), Outs{Out::busy()});
  t.apply(Ev::formed(first, {}), 0);
  EXPECT_EQ(t.apply(Ev::open(second, "shared-owner", "s2"), 0), Outs{Out::opened()});
  EXPECT_EQ(test::stales(cap), (Lines{test::stale("peer_wifi_link", "peer-b", "2", "busy"),
                                      test::stale("peer_wifi_link", "peer-a", "1", "busy"),
                                      test::stale("peer_wifi_link", "peer-b", "2", "busy")}));
}

TEST(PeerWifiLinkTable, OutcomeCodes) {
  EXPECT_EQ(Out::opened().code(), 0);
  EXPECT_EQ(Out::form(PeerWifiLane::Host, 1).code(), 1);
  EXPECT_EQ(Out::form(PeerWifiLane::Join, 1).code(), 2);
  EXPECT_EQ(Out::form(PeerWifiLane::Awdl, 1).code(), 3);
  EXPECT_EQ(Out::release(1).code(), 4);
  EXPECT_EQ(Out::busy().code(), 5);
}

TEST(PeerWifiLinkAdapterReport, MovesTheRowCarryingTheLinkNumber) {
  struct Case {
    St from;
    Report::Kind report;
    std::optional<St> to;
    std::string cause;  // empty: nothing logged
  };
  const Case cases[] = {
      {St::Consent, Report::Kind::Forming, St::Forming, "adapter-forming"},
      {St::Forming, Report::Kind::Forming, St::Forming, ""},
      {St::Up, Report::Kind::Forming, St::Up, ""},
      {St::Consent, Report::Kind::Up, St::Up, "adapter-up"},
      {St::Forming, Report::Kind::Up, St::Up, "adapter-up"},
      {St::Draining, Report::Kind::Up, St::Draining, ""},
      {St::Up, Report::Kind::Down, std::nullopt, "adapter-down"},
      {St::Draining, Report::Kind::Down, std::nullopt, "adapter-down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(state_name(c.from)) + " report " + std::to_string(static_cast<int>(c.report)));
    PeerWifiLinkTable t;
    bring_to(t, key(4), c.from, 0);
    qv::testing::LogCapture cap;
    Report r;
    r.kind = c.report;
    r.local_ip = "192.168.49.1";
    EXPECT_FALSE(t.adapter_report(4, r, 10));
    EXPECT_EQ(state_of(t, key(4)), c.to);
    const Lines lines = test::transitions(cap);
    EXPECT_EQ(lines.size(), c.cause.empty() ? 0u : 1u);
    if (!lines.empty()) EXPECT_TRUE(lines[0].ends_with("cause=" + c.cause));
  }
}

TEST(PeerWifiLinkAdapterReport, UpMergesAddressesAndKeepsTheFormedPeerAddress) {
  PeerWifiLinkTable t;
  bring_to(t, key(3), St::Forming, 0);
  PeerWifiLinkDetails formed;
  formed.peer_ip = "192.168.49.7";
  formed.scope_id = 4;
  t.apply(Ev::formed(key(3), formed), 0);
  Report up;
  up.kind = Report::Kind::Up;
  up.local_ip = "192.168.49.1";
  t.adapter_report(3, up, 0);
  const auto details = t.read([](const PeerWifiLinkRows& rows) { return rows.find(key(3))->payload.details; });
  EXPECT_EQ(details.local_ip, "192.168.49.1");
  EXPECT_EQ(details.peer_ip, "192.168.49.7");
  EXPECT_EQ(details.scope_id, 4u);
}

TEST(PeerWifiLinkAdapterReport, SupersededByANewerLiveLinkAndStaleWithoutARow) {
  PeerWifiLinkTable t;
  qv::testing::LogCapture cap;
  bring_to(t, key(7), St::Forming, 0);
  bring_to(t, key(9), St::Forming, 0);
  Report forming;
  EXPECT_TRUE(t.adapter_report(7, forming, 0)) << "row 9 is newer and Forming";
  t.apply(Ev::close(key(9), "group released"), 0);
  EXPECT_FALSE(t.adapter_report(7, forming, 0)) << "the only newer row is Draining";
  EXPECT_FALSE(t.adapter_report(42, forming, 0));
  EXPECT_EQ(test::stales(cap), (Lines{test::stale("peer_wifi_link", "", "42", "adapter-report")}));
}

}  // namespace detail_peer_wifi_link_table_test
}  // namespace qv::sm
