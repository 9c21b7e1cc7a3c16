// The formation's steps one side at a time, over a scripted anchor and a
// stepped clock: the bounds at their edges.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/services/peer_wifi/awdl/awdl_formation.h"
#include "core/services/peer_wifi/consent/consent_step.h"
#include "core/services/peer_wifi/handshake/handshake_wait.h"
#include "core/services/peer_wifi/host/group_host.h"
#include "core/services/peer_wifi/join/creds_checks.h"
#include "core/services/peer_wifi/join/group_join.h"
#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "testing/fake_control_transport.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"

namespace qv::peer_wifi {
namespace {

using testing::FakeControlTransport;

struct OneSide {
  OneSide() : pair(), anchor(std::make_shared<FakeControlTransport>(testing::FakeTransportFlags{.sealed = true})) {
    ctx = pair.context(pair.a, pair.b, anchor);
  }
  wires::PeerWifiForming notice(std::string stage, std::uint64_t wait_ms, std::string session = {}) {
    return wires::PeerWifiForming{session.empty() ? ctx.session_text() : session, std::move(stage), wait_ms};
  }
  // Runs `a`, stepping the clock by `step_ms`, after `script` at each step.
  template <class T, class Script>
  T run(boost::asio::awaitable<T> a, std::uint64_t step_ms, Script script) {
    std::optional<T> out;
    testing::spawn_awaitable(io, std::move(a), out);
    std::uint64_t elapsed = 0;
    for (int i = 0; i < 100'000 && !out; ++i) {
      script(elapsed);
      io.restart();
      io.poll();
      if (out) break;
      pair.clock.advance(step_ms);
      elapsed += step_ms;
    }
    io.restart();
    io.poll();
    EXPECT_TRUE(out.has_value());
    finished_after_ms = elapsed;
    return std::move(*out);
  }
  testing::WifiPair pair;
  std::shared_ptr<FakeControlTransport> anchor;
  PeerWifiPairContext ctx;
  boost::asio::io_context io;
  std::uint64_t finished_after_ms = 0;
};

TEST(PeerWifiHandshakeWait, BudgetsAndNotices) {
  struct Case {
    const char* name;
    // (elapsed ms, side) → pushes what the peer sends at that moment
    void (*script)(OneSide&, std::uint64_t);
    std::string want;
    std::uint64_t ends_at_ms;
  };
  const Case cases[] = {
      {"silent peer", [](OneSide&, std::uint64_t) {}, "peer wi-fi handshake (s): peer silent for 20s", 20'000},
      {"consent notices every 30 s up to the cap",
       [](OneSide& s, std::uint64_t t) {
         if (t % 30'000 == 0) s.anchor->push(wires::ControlMessage{s.notice("consent", 35'000)});
       },
       "peer wi-fi handshake (s): peer kept asking for more time past 120s", 120'000},
      {"one notice of 200 s grants 70 s",
       [](OneSide& s, std::uint64_t t) {
         if (t == 0) s.anchor->push(wires::ControlMessage{s.notice("link", 200'000)});
       },
       "peer wi-fi handshake (s): peer silent for 20s", 70'000},
      {"waitMs 0 times out at once",
       [](OneSide& s, std::uint64_t t) {
         if (t == 1'000) s.anchor->push(wires::ControlMessage{s.notice("link", 0)});
       },
       "peer wi-fi handshake (s): peer silent for 20s", 1'000},
      {"another session's failed notice is ignored",
       [](OneSide& s, std::uint64_t t) {
         if (t == 0) s.anchor->push(wires::ControlMessage{s.notice("failed", 0, std::string(32, 'f'))});
       },
       "peer wi-fi handshake (s): peer silent for 20s", 20'000},
      {"failed notice",
       [](OneSide& s, std::uint64_t t) {
         if (t == 0) s.anchor->push(wires::ControlMessage{s.notice("failed", 0)});
       },
       "peer wi-fi handshake (s): peer abandoned the formation", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneSide s;
    auto r = s.run(handshake_wait(s.ctx, "s"), 1'000, [&](std::uint64_t t) { c.script(s, t); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(s.finished_after_ms, c.ends_at_ms);
  }
}

class RecordingAwdl final : public platform::AwdlPlatform {
 public:
  void begin_formation(std::string, std::string) override { ++begins; }
  void arm() override { ++arms; }
  void disarm() override { ++disarms; }
  int begins = 0, arms = 0, disarms = 0;
};
class TimedBridge final : public AwdlLinkBridge {
 public:
  TimedBridge(const WaitClock& c, std::uint64_t at) : clock_(c), at_(at) {}
  bool platform_link_present() const override { return clock_.mono_ms() >= at_; }
  boost::asio::awaitable<Status> serve_awdl_lanes() override { co_return Status{}; }
  void close_awdl_session() override {}

 private:
  const WaitClock& clock_;
  std::uint64_t at_;
};

TEST(PeerWifiAwdl, TokensAndTheTwentySecondWait) {
  {
    OneSide s;
    auto awdl = std::make_shared<RecordingAwdl>();
    s.pair.a.awdl_registry.set_adapter(awdl);
    s.ctx.env.awdl_registry = &s.pair.a.awdl_registry;
    s.ctx.local_adv.awdl_token = std::string(32, 'a');
    EXPECT_EQ(awdl_begin(s.ctx).error().text(), "peer wi-fi awdl failed: this formation attempt carries no adoption token");
    EXPECT_EQ(awdl->begins, 0) << "refused before any adapter call";
  }
  for (const auto& [appears_after, ok] : {std::pair{19'950u, true}, std::pair{20'050u, false}}) {
    SCOPED_TRACE(appears_after);
    OneSide s;
    TimedBridge bridge(s.pair.clock, s.pair.clock.mono_ms() + appears_after);
    auto r = s.run(awdl_wait_for_peer_link(s.ctx, bridge), 50, [](std::uint64_t) {});
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().text(), "peer wi-fi awdl failed: no peer link within 20s");
      EXPECT_EQ(s.finished_after_ms, 20'000u);
    }
  }
}

TEST(PeerWifiConsent, QuestionsAnswersAndTheirMemory) {
  // Host without keeping the station link is asked; 30 s without an answer
  // declines; the decline is remembered 300 s from the question.
  OneSide s;
  s.pair.a.consent->set_answer(std::nullopt);
  const std::uint64_t asked_at = s.pair.clock.mono_ms();
  EXPECT_FALSE(s.run(peer_wifi_consent(s.ctx, PeerWifiRole::Host), 1'000, [](std::uint64_t) {}));
  EXPECT_EQ(s.finished_after_ms, 30'000u);
  EXPECT_EQ(s.pair.a.consent->asked(), 1u);
  EXPECT_FALSE(respond_peer_wifi_consent(s.pair.a.registry, s.ctx.session_text(), true)) << "too late";
  for (const auto& [at, asked] : {std::pair{299'000u, 1u}, std::pair{300'000u, 2u}}) {
    s.pair.clock.advance(asked_at + at - s.pair.clock.mono_ms());
    s.pair.a.consent->set_answer(true);
    EXPECT_EQ(s.run(peer_wifi_consent(s.ctx, PeerWifiRole::Host), 1'000, [](std::uint64_t) {}), asked == 2u);
    EXPECT_EQ(s.pair.a.consent->asked(), asked);
  }
}

TEST(PeerWifiConsent, NoListenerAndNoQuestionNeeded) {
  OneSide s;
  s.pair.a.registry.install_listeners(nullptr, nullptr, nullptr);
  EXPECT_FALSE(s.run(peer_wifi_consent(s.ctx, PeerWifiRole::Host), 1'000, [](std::uint64_t) {}));
  EXPECT_FALSE(s.pair.a.state.declined_recently(s.ctx.peer_device_id, s.pair.clock.mono_ms())) << "unanswered is not remembered";
  s.ctx.local_adv.host_keeps_sta = true;
  EXPECT_TRUE(s.run(peer_wifi_consent(s.ctx, PeerWifiRole::Host), 1'000, [](std::uint64_t) {}));
  EXPECT_TRUE(s.run(peer_wifi_consent(s.ctx, PeerWifiRole::Awdl), 1'000, [](std::uint64_t) {}));
  s.ctx.peer_adv.join_needs_prompt = true;
  EXPECT_TRUE(s.run(peer_wifi_consent(s.ctx, PeerWifiRole::Join), 1'000, [](std::uint64_t) {}));
}

TEST(PeerWifiConsent, RespondingTwiceAnswersOnce) {
  OneSide s;
  s.pair.a.consent->set_answer(std::nullopt);
  std::optional<bool> granted;
  testing::spawn_awaitable(s.io, peer_wifi_consent(s.ctx, PeerWifiRole::Host), granted);
  s.io.poll();
  EXPECT_TRUE(respond_peer_wifi_consent(s.pair.a.registry, s.ctx.session_text(), true));
  EXPECT_FALSE(respond_peer_wifi_consent(s.pair.a.registry, s.ctx.session_text(), false));
  s.io.restart();
  s.io.poll();
  EXPECT_EQ(granted, true);
}

TEST(PeerWifiJoin, AddressWaitAndAnnouncement) {
  auto request = [](OneSide& s) {
    return check_peer_wifi_creds(creds_of_group(s.pair.b.platform->host_group(99).value(), s.ctx.session_text()),
                                 s.ctx.session_text(), true)
        .value();
  };
  {
    OneSide s;
    s.pair.a.platform->fail_next_join_with_down("group removed");
    auto r = s.run(join_group(s.ctx, request(s), 7), 100, [](std::uint64_t) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "peer wi-fi join failed: the adapter reported bring-up 7 down");
  }
  {
    OneSide s;
    s.pair.a.platform->stay_silent_after_join(true);
    // The row must exist for the wait to be pending.
    s.pair.a.table.apply(sm::PeerWifiLinkEvent::open({s.ctx.peer_device_id, 8, sm::PeerWifiLane::Join}, "me", "s"),
                         s.ctx.env.row_now());
    auto r = s.run(join_group(s.ctx, request(s), 8), 100, [](std::uint64_t) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "peer wi-fi join failed: no address on the group subnet within 15s");
    EXPECT_EQ(s.finished_after_ms, 15'000u);
  }
  {
    OneSide s;
    s.ctx.local_adv.link_local = false;
    auto req = request(s);
    req.addressing = platform::GroupAddressing::LinkLocal;
    auto r = s.run(join_group(s.ctx, std::move(req), 9), 100, [](std::uint64_t) {});
    EXPECT_EQ(r.error().text(),
              "peer wi-fi join failed: the host's group is link-local and this device's Wi-Fi adapter cannot join one");
    EXPECT_TRUE(s.anchor->sent().empty()) << "refused before the keep-waiting notice";
    EXPECT_TRUE(s.pair.a.platform->calls().joined.empty());
  }
  {
    OneSide s;
    auto r = s.run(announce_group_address(s.ctx, FormedLink{"fe80::1", std::nullopt, 3, std::nullopt}, 53318), 100,
                   [](std::uint64_t) {});
    ASSERT_TRUE(r);
    const auto sent = s.anchor->sent();
    const auto& c = std::get<wires::Candidates>(sent.at(0));
    EXPECT_EQ(c.candidates.at(0).addr, "[fe80::1]:53318");
  }
}

TEST(PeerWifiHost, AddressChecksAndTheJoinersAddress) {
  {
    OneSide s;  // serves DHCP, but the adapter made a link-local group
    s.pair.a.platform->set_hosted_addressing(platform::GroupAddressing::LinkLocal, "fe80::1");
    auto r = s.run(bring_group_up(s.ctx, 3), 100, [](std::uint64_t) {});
    EXPECT_EQ(r.error().text(), "peer wi-fi host failed: the group has no IPv4 address for a peer that cannot join a link-local one");
  }
  for (const auto& [ll, ok] : {std::pair{std::optional<std::string>{}, false}, std::pair{std::optional<std::string>{"fe80::1"}, true}}) {
    OneSide s;  // both link-local only, no DHCP, no static address
    for (auto* adv : {&s.ctx.local_adv, &s.ctx.peer_adv}) {
      adv->hosts_dhcp = false;
      adv->can_join_static_addressing = false;
      adv->link_local = true;
    }
    s.pair.a.platform->set_hosted_addressing(platform::GroupAddressing::HostDhcp, ll);
    auto r = s.run(bring_group_up(s.ctx, 4), 100, [](std::uint64_t) {});
    ASSERT_EQ(r.has_value(), ok);
    if (ok) {
      EXPECT_EQ(r->host_ip, "fe80::1");
      EXPECT_EQ(r->addressing, "link-local");
      EXPECT_FALSE(r->joiner_ip);
    } else {
      EXPECT_EQ(r.error().text(),
                "peer wi-fi host failed: the pair elected a link-local group and the adapter reported no fe80:: address for it");
    }
  }
  {
    // The joiner's address from the adapter's Up report, when it comes before
    // any announcement.
    OneSide s;
    s.pair.a.table.apply(sm::PeerWifiLinkEvent::open({s.ctx.peer_device_id, 5, sm::PeerWifiLane::Host}, "me", "s"),
                         s.ctx.env.row_now());
    s.pair.a.env.table->adapter_report(5, platform::adapter_link_up("10.78.0.1", "10.78.0.2"), s.ctx.env.row_now());
    auto r = s.run(await_joiner_address(s.ctx, 5), 100, [](std::uint64_t) {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->to_string(), "10.78.0.2:53318");
  }
  {
    OneSide s;  // a first lan-host without a port is refused even with a later good one
    s.anchor->push(wires::ControlMessage{wires::Candidates{
        s.ctx.session_text(), {{"lan-host", "10.78.0.2"}, {"lan-host", "10.78.0.2:53318"}}, std::nullopt}});
    auto r = s.run(await_joiner_address(s.ctx, 6), 100, [](std::uint64_t) {});
    EXPECT_EQ(r.error().text(), "peer wi-fi handshake (await group address): no usable lan-host candidate on the group subnet");
  }
}

// A forming row that outlives the formation ceiling is drained by the table;
// its Release makes the adapter leave the group this formation brought up,
// and only that one.
TEST(PeerWifiLifecycle, AnExpiredFormationLeavesItsOwnGroupOnly) {
  OneSide s;
  auto link = begin_formation(s.ctx, PeerWifiRole::Host);
  ASSERT_TRUE(link);
  ASSERT_TRUE(record_consent_answer(s.ctx, PeerWifiRole::Host, *link, true));
  // The group is being brought up: the adapter owns it, no Up came yet.
  note_group_owner(s.pair.a.registry, *link);
  s.pair.clock.advance(sm::kWifiFormingLimitMs);
  // Any later event runs the expiry first.
  const auto actions = s.ctx.env.table->apply(
      sm::PeerWifiLinkEvent::open({"someone-else", 999, PeerWifiRole::Join}, "other-owner", "s"), s.ctx.env.row_now());
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), sm::PeerWifiLinkOutcome::release(*link));
  lifecycle_step(s.ctx.env, actions);
  EXPECT_EQ(s.pair.a.platform->calls().leaves, 1u);
  lifecycle_step(s.ctx.env, {sm::PeerWifiLinkOutcome::release(*link + 7)});
  EXPECT_EQ(s.pair.a.platform->calls().leaves, 1u) << "a Release of another formation must not tear this group down";
}

TEST(PeerWifiConsent, ADroppedQuestionIsNotRememberedAsADecline) {
  OneSide s;
  s.pair.a.consent->set_answer(std::nullopt);
  boost::asio::cancellation_signal stop;
  bool ended = false;
  boost::asio::co_spawn(s.io, peer_wifi_consent(s.ctx, PeerWifiRole::Host),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, bool) { ended = true; }));
  s.io.poll();
  ASSERT_EQ(s.pair.a.consent->asked(), 1u);
  stop.emit(boost::asio::cancellation_type::terminal);
  s.io.restart();
  s.io.poll();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(s.pair.a.state.declined_recently(s.ctx.peer_device_id, s.pair.clock.mono_ms()));
  EXPECT_FALSE(respond_peer_wifi_consent(s.pair.a.registry, s.ctx.session_text(), true)) << "the question is gone";
}

}  // namespace
}  // namespace qv::peer_wifi
