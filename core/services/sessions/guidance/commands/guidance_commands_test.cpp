/*
 * Runs the command functions against a real GuidanceRegistry, with small lambdas standing for the
 * offer inbox, and reads the outcome back through the registry, the captured log and the metrics
 * counter. Each test, and each table row, starts from a fresh registry. The counter outlives them,
 * so it is compared before and after.
 */
#include "core/services/sessions/guidance/commands/guidance_commands.h"

#include <gtest/gtest.h>

#include "core/obs/metrics.h"
#include "testing/log_capture.h"

namespace qv::sessions::guidance {
namespace detail_guidance_commands_test {

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

TEST(GuidanceCommands, AnUntrackedTransferIsRefusedAndLeftUntracked) {
  GuidanceRegistry r;
  const QvError want(ErrorKind::InvalidArgument, "no transfer " + std::string(kId) + " is waiting on a path choice");
  EXPECT_EQ(choose_transfer_path_body(r, kId, GuidedLane::LanDirect, false).error(), want);
  EXPECT_EQ(decline_transfer_body(r, kId).error(), want);
  EXPECT_EQ(retry_transfer_body(r, kId).error(), want);
  // The refusals must come before any registry write, since the writers would start tracking the
  // id.
  EXPECT_FALSE(r.is_tracked(kId));
}

TEST(GuidanceCommands, ChoosingRecordsTheLaneAndConsentWithinThePairsLanes) {
  struct Case {
    const char* name;
    std::vector<GuidedLane> lanes;
    std::optional<GuidedLane> chosen_before;
    GuidedLane pick;
    bool consent;
    std::optional<std::string> error;
    // What the registry's own pick_outcome reports afterwards. A pick of the internet without
    // consent succeeds as a command and yet ends as InternetNotAllowed.
    PickState outcome;
    int logged;
  };
  const std::vector<Case> cases = {
      {"any lane when the pair has none listed", {}, std::nullopt, GuidedLane::PeerWifi, false, std::nullopt,
       PickState::Lane, 1},
      {"a lane outside the pair's", {GuidedLane::LanDirect}, std::nullopt, GuidedLane::PeerWifi, false,
       "path PeerWifi is not one this pair can use for transfer " + std::string(kId), PickState::NoDecision, 0},
      {"the internet without consent", {GuidedLane::ServerP2p}, std::nullopt, GuidedLane::ServerP2p, false,
       std::nullopt, PickState::InternetNotAllowed, 1},
      {"the internet with consent", {GuidedLane::ServerP2p}, std::nullopt, GuidedLane::ServerP2p, true, std::nullopt,
       PickState::Lane, 1},
      {"the same lane again is no new decision", {}, GuidedLane::LanDirect, GuidedLane::LanDirect, false,
       std::nullopt, PickState::Lane, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::LogCapture logs;
    GuidanceRegistry r;
    // Setting the lanes, even to an empty list, is what makes the id tracked; without it every row
    // would fail as an unknown transfer.
    r.set_pair_lanes(kId, c.lanes);
    if (c.chosen_before) r.set_chosen_lane(kId, *c.chosen_before);
    // Starts the count at 1 so a reset can be seen: a new decision sets it to 0, while a refused
    // or repeated pick leaves the 1.
    r.bump_heal_attempts(kId);
    bool offer_answered = false;
    PendingOffers offers{[](std::string_view) { return true; },
                         [&](std::string_view, bool accept) {
                           // Stores the answer itself, so the flag stays false both when the inbox
                           // is never called and when it is told to decline.
                           offer_answered = accept;
                           return Status{};
                         }};
    auto got = choose_transfer_path_body(r, kId, c.pick, c.consent, offers);
    EXPECT_EQ(got.has_value(), !c.error);
    if (c.error) EXPECT_EQ(got.error().text, *c.error);
    EXPECT_EQ(r.pick_outcome(kId).state, c.outcome);
    EXPECT_EQ(static_cast<int>(logs.count("the user picked a transfer path")), c.logged);
    EXPECT_EQ(*r.heal_attempts_of(kId), c.logged == 1 ? 0u : 1u);
    // The repeated-lane row belongs here too: it logs nothing and keeps the count, yet its offer
    // is accepted.
    EXPECT_EQ(offer_answered, !c.error);
  }
}

TEST(GuidanceCommands, DeclineIsFinalCountsEveryCallAndRetryOnlySetsTheFlag) {
  GuidanceRegistry r;
  r.set_pair_lanes(kId, {GuidedLane::PeerWifi, GuidedLane::ServerP2p});
  // The counter is shared by the whole process and may already hold declines from other tests, so
  // only the difference is checked.
  const auto before = obs::metrics_counter("guidance.declines")->load();
  std::optional<bool> offer;
  PendingOffers offers{[](std::string_view) { return true; },
                       [&](std::string_view, bool accept) {
                         offer = accept;
                         return Status{};
                       }};
  ASSERT_TRUE(decline_transfer_body(r, kId, offers));
  // No inbox is passed this time, so `offer` still holds the answer of the first call.
  ASSERT_TRUE(decline_transfer_body(r, kId));
  EXPECT_EQ(obs::metrics_counter("guidance.declines")->load() - before, 2u);
  EXPECT_EQ(offer, false);
  EXPECT_EQ(r.guidance_state_of(kId), NegotiationState::DeclinedHere);
  // One step on the lowest lane of the pair.
  auto rows = r.step_rows();
  // Both declines build the same step on PeerWifi, and raise_step treats the second as a
  // duplicate, so there is one row and not two.
  ASSERT_EQ(rows.size(), 1u);
  // A retry needs only a tracked id. It is accepted on a declined transfer and sets its flag
  // without reopening the negotiation.
  ASSERT_TRUE(retry_transfer_body(r, kId));
  EXPECT_TRUE(r.negotiation_flags(kId)->retry_requested);
  EXPECT_EQ(r.guidance_state_of(kId), NegotiationState::DeclinedHere);
}

TEST(GuidanceCommands, OnlyTheThreeLaneTextsArePaths) {
  EXPECT_EQ(command_path_lane("lan-direct"), GuidedLane::LanDirect);
  EXPECT_EQ(command_path_lane("peer-wifi"), GuidedLane::PeerWifi);
  EXPECT_EQ(command_path_lane("server-p2p"), GuidedLane::ServerP2p);
  // The match is exact: another letter case, an empty text or a trailing space names no lane.
  for (std::string_view no : {"relay", "mailbox", "LAN-DIRECT", "", "lan-direct "}) EXPECT_FALSE(command_path_lane(no)) << no;
}

}  // namespace detail_guidance_commands_test
}  // namespace qv::sessions::guidance
