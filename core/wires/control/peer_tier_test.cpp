/*
 * Checks the tier rule against a fake set of stores, and the tier texts in both directions. The
 * rule test compares the result and also the log of lookups, so a change in order or an extra
 * lookup fails even when the tier comes out the same.
 */
#include "core/wires/control/peer_tier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::wires {
namespace {

// Stores that answer as configured and record which were asked.
class FakeSources : public PeerTierSources {
 public:
  bool paired = false;
  Result<bool> roster = false;
  bool friend_device = false;
  // Mutable because the overridden lookups are const yet must append here.
  mutable std::vector<std::string> asked;

  bool has_pairing_record(std::string_view) const override {
    asked.push_back("pairing");
    return paired;
  }
  // The id is ignored, so a configured true answers even for an empty id; the empty-id case passes
  // only if the rule never asks.
  Result<bool> on_own_roster(std::string_view) const override {
    asked.push_back("roster");
    return roster;
  }
  bool is_friend_device(std::string_view) const override {
    asked.push_back("friend");
    return friend_device;
  }
};

TEST(PeerTier, FirstMatchWins) {
  const Result<bool> unreadable = std::unexpected(QvError(ErrorKind::Io, "roster.bin: unreadable"));
  struct Case {
    const char* name;
    std::string device;
    bool paired;
    Result<bool> roster;
    bool friend_device;
    std::optional<PeerTier> tier;
    // The expected lookups in call order; a match ends the list, as in {"pairing", "roster"} for
    // SameAccount.
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"paired and on the roster", "dev", true, true, true, PeerTier::Paired, {"pairing"}},
      {"roster only", "dev", false, true, true, PeerTier::SameAccount, {"pairing", "roster"}},
      {"friend only", "dev", false, false, true, PeerTier::Friend, {"pairing", "roster", "friend"}},
      {"unreadable roster, friend", "dev", false, unreadable, true, PeerTier::Friend, {"pairing", "roster", "friend"}},
      {"unreadable roster", "dev", false, unreadable, false, std::nullopt, {"pairing", "roster", "friend"}},
      {"nothing", "dev", false, false, false, std::nullopt, {"pairing", "roster", "friend"}},
      {"empty id never on the roster", "", false, true, false, std::nullopt, {"pairing", "friend"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so the log starts empty.
    FakeSources s;
    s.paired = c.paired;
    s.roster = c.roster;
    s.friend_device = c.friend_device;
    EXPECT_EQ(peer_tier(s, c.device), c.tier);
    EXPECT_EQ(s.asked, c.asked);
  }
}

TEST(PeerTier, JsonTexts) {
  for (auto t : {PeerTier::SameAccount, PeerTier::Friend, PeerTier::Paired}) {
    EXPECT_EQ(peer_tier_from_json_text(peer_tier_json_text(t)), t);
  }
  EXPECT_EQ(peer_tier_json_text(PeerTier::SameAccount), "same-account");
  EXPECT_EQ(peer_tier_json_text(PeerTier::Friend), "friend");
  EXPECT_EQ(peer_tier_json_text(PeerTier::Paired), "paired");
  // Near misses: wrong case, underscore for hyphen, trailing space. Matching is exact, with no
  // trimming or case folding.
  for (std::string_view other : {"", "Friend", "same_account", "paired "}) {
    EXPECT_EQ(peer_tier_from_json_text(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace qv::wires
