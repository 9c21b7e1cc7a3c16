#include "core/services/sessions/guidance/service/lane_ranking.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/services/sessions/guidance/service/pick_webrtc.h"

namespace qv::sessions::guidance {
namespace detail_lane_ranking_test {

constexpr GuidedLane kLan = GuidedLane::LanDirect;
constexpr GuidedLane kWifi = GuidedLane::PeerWifi;
constexpr GuidedLane kNet = GuidedLane::ServerP2p;

TEST(LaneRanking, RanksAndPicksTheLowestCode) {
  EXPECT_EQ(rank_lanes(true, true, false), (LaneList{kLan, kNet}));
  EXPECT_EQ(rank_lanes(false, true, true), (LaneList{kNet, kWifi}));
  EXPECT_EQ(rank_lanes(false, false, false), LaneList{});
  EXPECT_EQ(best_ranked({kNet, kWifi}), kWifi);
  EXPECT_EQ(best_ranked({}), std::nullopt);

  const std::optional<wires::Candidate> ours = wires::Candidate{"server-p2p", "srflx"};
  EXPECT_TRUE(both_offer_server(ours, {{"lan-host", "10.0.0.1:1"}, {"server-p2p", "x"}}));
  EXPECT_FALSE(both_offer_server(ours, {{"server-p2p-relay", "x"}, {"Server-P2P", "x"}}));
  EXPECT_FALSE(both_offer_server(std::nullopt, {{"server-p2p", "x"}}));
}

TEST(LaneRanking, CarriedFailedLanes) {
  struct Case {
    const char* name;
    LaneList offered, ranked, dropped, offered_after, ranked_after;
  };
  const std::vector<Case> cases = {
      {"failed lanes leave both lists", {kLan, kNet}, {kLan, kNet}, {kLan}, {kNet}, {kNet}},
      {"every lane failed before: unchanged", {kLan, kNet}, {kNet, kLan}, {kNet, kLan}, {kLan, kNet}, {kNet, kLan}},
      {"a fresh offered lane is enough to drop", {kWifi, kNet}, {kNet}, {kNet}, {kWifi}, {}},
      {"nothing carried", {kNet}, {kNet}, {}, {kNet}, {kNet}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    drop_failed_lanes(c.offered, c.ranked, c.dropped);
    EXPECT_EQ(c.offered, c.offered_after);
    EXPECT_EQ(c.ranked, c.ranked_after);
  }
}

TEST(LaneRanking, ForcedModesInternetWhyAndUnaskedStart) {
  const QvError webrtc{ErrorKind::Transport,
                       "QV_FORCE_WEBRTC set but server-p2p path unavailable (no reflexive candidate — is STUN "
                       "reachable?)"};
  const QvError relay{ErrorKind::Transport,
                      "QV_FORCE_RELAY set but server-p2p/relay path unavailable (no server-p2p rung — set "
                      "QV_WEBRTC_TURN + QV_WEBRTC_TURN_USER/PASS, and ensure both peers offer server-p2p)"};
  EXPECT_EQ(forced_mode(true, false, true), ForcedMode::ServerP2pNow);
  EXPECT_EQ(forced_mode(true, true, false).error(), webrtc);
  EXPECT_EQ(forced_mode(false, true, false).error(), relay);
  EXPECT_EQ(forced_mode(false, true, true), ForcedMode::None);
  EXPECT_EQ(forced_mode(false, false, false), ForcedMode::None);

  EXPECT_EQ(internet_why(true, false, true), "wifi-off");
  EXPECT_EQ(internet_why(false, false, true), "no-network");
  EXPECT_EQ(internet_why(false, true, true), "not-reachable");
  EXPECT_EQ(internet_why(false, true, false), std::nullopt);

  EXPECT_TRUE(start_unasked({kNet}, false, {}));
  EXPECT_FALSE(start_unasked({kNet}, true, {}));   // an earlier attempt offered more
  EXPECT_FALSE(start_unasked({kNet}, false, {kLan}));  // after a dropped lane
  EXPECT_FALSE(start_unasked({kWifi, kNet}, false, {}));
}

TEST(LaneRanking, NoLaneError) {
  using nearby::AnchorRung;
  EXPECT_EQ(no_lane_error(std::nullopt, false, AnchorRung::Lan),
            (QvError{ErrorKind::Transport, "no local data path: no LAN candidate confirmed a data path"}));
  EXPECT_EQ(no_lane_error(QvError{ErrorKind::Transport, "probe candidate 10.0.0.1:5: timed out"}, true, AnchorRung::Ble),
            (QvError{ErrorKind::Transport,
                     "no direct link possible: no local data path: probe candidate 10.0.0.1:5: timed out"}));
  EXPECT_EQ(no_lane_error(QvError{ErrorKind::Protocol, "bad LAN candidate 'x'"}, true, AnchorRung::Ble),
            (QvError{ErrorKind::Protocol, "bad LAN candidate 'x'"}));
  EXPECT_EQ(no_lane_error(std::nullopt, true, AnchorRung::Server).text,
            "no local data path: no LAN candidate confirmed a data path");
}

TEST(WebrtcPickHandle, EnvironmentSwitchesAndTheEarlyRelayGuard) {
  ::setenv("QV_FORCE_WEBRTC", " Yes ", 1);
  ::unsetenv("QV_FORCE_RELAY");
  EnvWebrtcPickHandle h;
  EXPECT_TRUE(h.webrtc_forced());
  EXPECT_FALSE(h.webrtc_relay_only());
  ::setenv("QV_FORCE_WEBRTC", "0", 1);
  ::setenv("QV_FORCE_RELAY", "1", 1);
  EXPECT_FALSE(h.webrtc_forced());
  EXPECT_TRUE(h.webrtc_relay_only());
  ::unsetenv("QV_FORCE_WEBRTC");
  ::unsetenv("QV_FORCE_RELAY");

  using R = EnvWebrtcPickHandle::EarlyRequest;
  {
    EarlyRelayRequest dropped(h, "aa");  // a pick that ends any way but the server path
    EarlyRelayRequest moved = std::move(dropped);
    EXPECT_FALSE(dropped.active());
  }
  {
    EarlyRelayRequest kept(h, "bb");
    kept.keep();
  }
  EXPECT_EQ(h.early_requests(), (std::vector<R>{{"aa", true}, {"aa", false}, {"bb", true}}));
}

}  // namespace detail_lane_ranking_test
}  // namespace qv::sessions::guidance
