/*
 * Seeds a RoleState with rows written straight into its table, then checks what its
 * authentication, dial, admission, sweep, link-end and thaw calls return and which rows they
 * leave. Table-driven tests build a fresh Rows for each case, so no state passes from one case to
 * the next. Within a case the fixture's clock and table output are handed to the calls under test.
 * Numbers compared with state_of are raw state values: 0 is read back after a dial starts, 1 after
 * a link is admitted.
 */
#include "core/transports/ble/role_state.h"

#include <gtest/gtest.h>

namespace qv::ble {
namespace {

// Resolves each key to itself and finds no visible key for it, so an admission case turns on its
// rows and limits and not on how names are mapped.
AdmissionLookups plain_lookups() {
  AdmissionLookups l;
  l.resolve_peer_id = [](std::string_view k) { return std::string(k); };
  l.visible_key_of = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return l;
}

// A role state whose rows are set up directly, as admission and dials leave them.
struct Rows {
  RoleState rs;
  sm::TableOutput out;
  // Dates each row that row() writes. A test moves it forward between two rows to give them
  // different ages.
  std::int64_t now = 1'000'000;

  // The key doubles as conn id and label, so a case can name a conn by its row key. The row takes
  // the value `now` has at the call, so the clock must be moved before the row it should date.
  // `hold` says that the dial behind the row has not settled, which matters once the row is
  // retired.
  Rows& row(std::string key, BleLinkState state, bool inbound, bool hold = false) {
    sm::BleLinkPayload p;
    p.inbound = inbound;
    p.hold = hold;
    p.conn_id = key;
    p.label = key;
    rs.set_row(key, state, p, now, "test", out);
    return *this;
  }
};

// An authenticated conn's live row becomes proven; a row still keyed by the
// conn moves to the device it proved only where that key is free or retired.
TEST(BleRoleAuthenticated, TheConnsRowIsProvenUnderItsDevice) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, BleLinkState>> rows;  // key (and label), state
    // Expected result of note_authenticated: whether a row was marked proven.
    bool marked;
    std::string proven_key;  // empty: none
    std::vector<std::string> keys_after;
  };
  // Only a live row at the target key stops the move. In the third case both "conn" and "dev" are
  // Up, so "conn" is proven in place and both keys stay; in the second "dev" is Abandoned, so the
  // moved row takes its place and one key is left.
  const std::vector<Case> cases = {
      {"keyed by the conn, device free", {{"conn", BleLinkState::Up}}, true, "dev", {"dev"}},
      {"keyed by the conn, device retired", {{"conn", BleLinkState::Up}, {"dev", BleLinkState::Abandoned}}, true, "dev",
       {"dev"}},
      {"keyed by the conn, device live elsewhere", {{"conn", BleLinkState::Up}, {"dev", BleLinkState::Up}}, true, "conn",
       {"conn", "dev"}},
      {"a needs-proof row", {{"conn", BleLinkState::Unproven}}, true, "dev", {"dev"}},
      {"a dial is not a link", {{"conn", BleLinkState::Dialing}}, false, "", {"conn"}},
      {"no row", {}, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows r;
    for (const auto& [key, state] : c.rows) r.row(key, state, true);
    EXPECT_EQ(r.rs.note_authenticated("conn", "dev", r.now, r.out), c.marked);
    if (!c.proven_key.empty()) EXPECT_EQ(r.rs.state_of(c.proven_key), static_cast<std::uint8_t>(BleLinkState::UpAuth));
    std::vector<std::string> keys;
    // The keys are compared as an ordered list, so keys_after must follow the order in which the
    // table walks its rows.
    for (const auto& [k, row] : r.rs.table.rows().rows()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys_after);
  }
}

TEST(BleDialLimits, RefusesByRuleInOrder) {
  struct Case {
    const char* name;
    bool both_roles;
    // Cap on the central links the radio allows; nullopt leaves only the overall limit in force.
    std::optional<std::uint32_t> link_limit;
    std::vector<std::tuple<std::string, BleLinkState, bool, bool>> rows;  // key, state, inbound, hold
    const char* error;  // nullptr: the dial may start
  };
  // The overall limit is 1 in single role and 6 with both roles, and it counts links in both
  // directions: four inbound and two of ours make the six here, proven or not. The last case holds
  // one link out of six, so the overall limit passes and the radio's own limit of 1 refuses. An
  // Abandoned row blocks the dial only while it has its hold.
  const std::vector<Case> cases = {
      {"nothing held", false, std::nullopt, {}, nullptr},
      {"a dial to this peer is outstanding", true, std::nullopt, {{"p", BleLinkState::Dialing, false, false}},
       "a GATT link to this peer is already active (per-peer rule)"},
      {"a linked peer", true, std::nullopt, {{"p", BleLinkState::Up, false, false}},
       "a GATT link to this peer is already active (per-peer rule)"},
      {"a retired row still holds the dial", true, std::nullopt, {{"p", BleLinkState::Abandoned, false, true}},
       "an earlier dial to this peer has not settled yet"},
      {"a retired row without hold", true, std::nullopt, {{"p", BleLinkState::Abandoned, false, false}}, nullptr},
      {"one served central, single role", false, std::nullopt, {{"c", BleLinkState::Up, true, false}},
       "max concurrent BLE links reached (1)"},
      {"six links, both roles", true, std::nullopt,
       {{"a", BleLinkState::Up, true, false},
        {"b", BleLinkState::Up, false, false},
        {"c", BleLinkState::UpAuth, true, false},
        {"d", BleLinkState::Up, true, false},
        {"e", BleLinkState::Unproven, false, false},
        {"f", BleLinkState::Up, true, false}},
       "max concurrent BLE links reached (6)"},
      {"the radio's central limit", true, 1, {{"b", BleLinkState::Up, false, false}},
       "max central BLE links reached (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows r;
    r.rs.both_roles = c.both_roles;
    r.rs.link_limit = c.link_limit;
    // Set to true first, so that the false expected after a granted dial shows a real change.
    r.rs.scanning_wanted = true;
    for (const auto& [k, s, in, hold] : c.rows) r.row(k, s, in, hold);
    // A granted check also claims the peer: it leaves a row for "p" that carries the dial number
    // passed in, here 7.
    auto plan = r.rs.check_dial_limits("p", r.now, 7, r.out);
    if (!c.error) {
      ASSERT_TRUE(plan) << plan.error().text;
      EXPECT_EQ(*plan, RadioPlan{RadioStep::StopScan});
      EXPECT_EQ(r.rs.state_of("p"), 0);
      EXPECT_EQ(r.rs.row("p")->payload.dial_no, 7u);
      EXPECT_FALSE(r.rs.scanning_wanted);
    } else {
      ASSERT_FALSE(plan);
      // The refusals share one error kind, so only the text tells which rule answered.
      EXPECT_EQ(plan.error().kind, ErrorKind::Transport);
      EXPECT_EQ(plan.error().text, c.error);
    }
  }
}

TEST(BleAdmission, PerPeerRuleAndLimits) {
  struct Case {
    const char* name;
    bool both_roles;
    // Cap on served centrals, separate from the limit on all links.
    std::optional<std::uint32_t> served_ceiling;
    std::vector<std::tuple<std::string, BleLinkState, bool, bool>> rows;
    // Whether the peer's inbound link is to win over a central link of ours that is up but not yet
    // authenticated.
    bool inbound_over_ours;
    std::optional<std::string> refusal;  // none: admitted
  };
  // The flag decides only for a plain Up central of ours: false keeps ours, true lets the inbound
  // link in. A Dialing row gives way even with false, and a UpAuth row stays even with true. The
  // last two cases are both single role: a dial of ours uses up the limit of 1 although the
  // ceiling is 6, while one served central under a ceiling of 2 leaves room for a second.
  const std::vector<Case> cases = {
      {"a stranger", true, std::nullopt, {}, false, std::nullopt},
      {"our committed central is kept", true, std::nullopt, {{"p", BleLinkState::Up, false, false}}, false,
       "our committed central to this peer is the link both ends keep"},
      {"our committed central gives way to the greater key", true, std::nullopt,
       {{"p", BleLinkState::Up, false, false}}, true, std::nullopt},
      {"our dial gives way", true, std::nullopt, {{"p", BleLinkState::Dialing, false, false}}, false, std::nullopt},
      {"an authenticated central of ours", true, std::nullopt, {{"p", BleLinkState::UpAuth, false, false}}, true,
       "a GATT link to this peer is already active (cross-connect)"},
      {"a live inbound link", true, std::nullopt, {{"p", BleLinkState::Up, true, false}}, false,
       "a GATT link to this peer is already active (cross-connect)"},
      {"the served ceiling", true, 1, {{"c", BleLinkState::UpAuth, true, false}}, false,
       "max served BLE centrals reached (1)"},
      {"the seventh link", true, std::nullopt,
       {{"a", BleLinkState::Up, true, false},
        {"b", BleLinkState::Up, false, false},
        {"c", BleLinkState::Up, true, false},
        {"d", BleLinkState::Up, true, false},
        {"e", BleLinkState::Up, false, false},
        {"f", BleLinkState::Up, true, false}},
       false, "max concurrent BLE links reached (6)"},
      {"single role while a dial of ours runs", false, 6, {{"d", BleLinkState::Dialing, false, false}}, false,
       "max concurrent BLE links reached (1)"},
      {"single role, served centrals up to the ceiling", false, 2, {{"c", BleLinkState::Up, true, false}}, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows r;
    r.rs.both_roles = c.both_roles;
    r.rs.served_ceiling = c.served_ceiling;
    for (const auto& [k, s, in, hold] : c.rows) r.row(k, s, in, hold);
    // The first "p" is the peer's key and the second the conn id of the arriving link.
    LinkAdmission a = r.rs.admit_or_refuse_link("p", "p", std::nullopt, c.inbound_over_ours, plain_lookups(),
                                                r.now + 10, r.out);
    if (!c.refusal) {
      ASSERT_TRUE(a.admitted) << refusal_text(a.reason, a.count);
      EXPECT_EQ(r.rs.state_of("p"), 1);
      EXPECT_TRUE(r.rs.holds_live_inbound("p"));
    } else {
      ASSERT_FALSE(a.admitted);
      EXPECT_EQ(refusal_text(a.reason, a.count), *c.refusal);
    }
  }
}

// The superseded key and label are those of the dial's row, where the fixture set both to "p". The
// new link takes over that same key, so only the conn id in the payload tells the two apart.
TEST(BleAdmission, ADialThatGivesWayRetiresAndTheLinkSupersedesIt) {
  Rows r;
  r.rs.both_roles = true;
  r.row("p", BleLinkState::Dialing, false);
  LinkAdmission a = r.rs.admit_or_refuse_link("p", "conn-p", std::nullopt, false, plain_lookups(), r.now, r.out);
  ASSERT_TRUE(a.admitted);
  EXPECT_TRUE(a.supersedes);
  EXPECT_EQ(a.superseded_key, "p");
  EXPECT_EQ(a.superseded_label, "p");
  EXPECT_EQ(r.rs.row("p")->payload.conn_id, "conn-p");
}

// At the call "b" is 60 old, "a" is 10 and "fresh" is 0. With a grace of 10 the first two are
// returned, so an age equal to the grace already counts. "b" comes before "a", which shows the
// order is by age and not by key.
TEST(BleRoleState, StaleServedRowsOldestFirstPastTheGrace) {
  Rows r;
  r.row("b", BleLinkState::UpAuth, true);
  r.now += 50;
  r.row("a", BleLinkState::Unproven, true);
  r.row("z", BleLinkState::UpAuth, false);  // ours, never a served row
  r.now += 10;
  r.row("fresh", BleLinkState::UpAuth, true);
  auto rows = r.rs.stale_served_rows(r.now, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, "b");
  EXPECT_EQ(rows[1].first, "a");
}

// Both rows get the same link-end call and differ only in `hold`: the held one stays as a retired
// row (4), the plain one reads 255. The plan stays empty until release_dial_hold lets the last
// dial go.
TEST(BleRoleState, LinkEndKeepsAHeldDialRetiredAndReplansOnlyWhenNoDialIsLeft) {
  Rows r;
  // Needed for the StartAdvertising step expected in the final plan.
  r.rs.can_advertise = true;
  r.row("held", BleLinkState::Up, false, /*hold=*/true);
  r.row("plain", BleLinkState::Up, false);
  r.rs.link_end_dial_hold("held", "link-end", r.now, r.out);
  r.rs.link_end_dial_hold("plain", "link-end", r.now, r.out);
  EXPECT_EQ(r.rs.state_of("held"), 4);
  EXPECT_EQ(r.rs.state_of("plain"), 255);
  EXPECT_TRUE(r.rs.link_end_plan().empty()) << "the held dial keeps the radio as it is";
  EXPECT_TRUE(r.rs.release_dial_hold("held", r.now, r.out));
  EXPECT_EQ(r.rs.state_of("held"), 255);
  EXPECT_EQ(r.rs.link_end_plan(), (RadioPlan{RadioStep::StartScan, RadioStep::StartAdvertising}));
}

// The returned count covers the marked links only: 1 of the three rows. The unproven inbound link
// keeps its state 1, and the dial is not counted.
TEST(BleRoleState, ThawMarksOnlyProvenLinks) {
  Rows r;
  r.row("auth", BleLinkState::UpAuth, false);
  r.row("up", BleLinkState::Up, true);
  r.row("dial", BleLinkState::Dialing, false);
  EXPECT_EQ(r.rs.mark_links_thawed("process-thawed", r.now, r.out), 1u);
  EXPECT_EQ(r.rs.state_of("auth"), 3);
  EXPECT_EQ(r.rs.state_of("up"), 1);
}

}  // namespace
}  // namespace qv::ble
