// qv-invoke --timeouts: the file's reader, and the host refusing a file it
// cannot use before it reads any line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-invoke/timeouts_file.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::invoke {
namespace detail_invoke_timeouts_test {

// One document sets bounds from all four groups, so a single parse shows that each value lands in
// its own member. Unnamed members are compared with a default-constructed struct rather than a
// literal, so a changed default does not break the test.
TEST(TimeoutsFile, SetsTheBoundsItNamesAndRefusesWhatItCannotUse) {
  auto t = parse_host_bounds(
      R"({"blocked_hold": 3000, "heal_backoff_factor": 2, "consent_cap": 4, "nearby_stale_window": 1500, "max_pending_ble_pairings": 3,)"
      R"( "lan_stall": 4000, "lan_busy_retry_total": 500, "data_stream_piece": 7000, "data_body_budget": 1024})");
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->session.blocked_hold.count(), 3000);
  EXPECT_EQ(t->session.heal_backoff_factor, 2u);
  EXPECT_EQ(t->session.consent_cap, 4u);
  EXPECT_EQ(t->session.consent_ttl, sessions::SessionTimeouts{}.consent_ttl) << "an unnamed bound keeps its default";
  EXPECT_EQ(t->discovery.nearby_stale_window.count(), 1500);
  EXPECT_EQ(t->discovery.max_pending_ble_pairings, 3u);
  EXPECT_EQ(t->discovery.advert_lost_after, discovery::DiscoveryTimings{}.advert_lost_after);
  EXPECT_EQ(t->lan.stall.count(), 4000);
  EXPECT_EQ(t->lan.busy_retry_total.count(), 500);
  EXPECT_EQ(t->lan.connect, lan::LanTimeouts{}.connect);
  EXPECT_EQ(t->data_server.stream_piece.count(), 7000);
  EXPECT_EQ(t->data_server.body_budget, 1024u);
  EXPECT_EQ(t->data_server.idle_head, lan::DataPlaneBounds{}.idle_head);
  // No keys means nothing to refuse: the result is all defaults, not an error.
  EXPECT_TRUE(parse_host_bounds("{}"));

  // Each row reaches a different refusal. "[1]" parses but is no object, while the trailing comma
  // does not parse at all. 4294967296 is 2^32, one more than a 32-bit unsigned count holds.
  // 18446744073709551615 is a valid unsigned 64-bit number, yet too large for the signed count of
  // a duration. "stall" is a member's name without the "lan_" prefix its key needs.
  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"blocked_hold": 1,})", "not a JSON object"},
      {R"({"blocked_hld": 1})", "unknown bound \"blocked_hld\""},
      {R"({"blocked_hold": -1})", "bound \"blocked_hold\" must be a whole number >= 0"},
      {R"({"blocked_hold": 1.5})", "bound \"blocked_hold\" must be a whole number >= 0"},
      {R"({"blocked_hold": "1"})", "bound \"blocked_hold\" must be a whole number >= 0"},
      {R"({"heal_attempts_max": 4294967296})", "bound \"heal_attempts_max\" must be a whole number >= 0"},
      {R"({"blocked_hold": 18446744073709551615})", "bound \"blocked_hold\" must be a whole number >= 0"},
      {R"({"advert_lost_after": -5})", "bound \"advert_lost_after\" must be a whole number >= 0"},
      {R"({"stall": 5000})", "unknown bound \"stall\""},
      {R"({"lan_stall": 1.5})", "bound \"lan_stall\" must be a whole number >= 0"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto got = parse_host_bounds(c.text);
    // An accepted row ends the test here, since there would be no error to read below; a wrong
    // message lets the remaining rows run.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), QvError(ErrorKind::InvalidArgument, c.why));
  }
}

// Runs the real program twice, so the argument handling in main is covered along with the parser.
TEST(TimeoutsFile, TheHostStopsOnAFileItCannotUseAndRunsWithOneItCan) {
  qv::testing::TempDir dir;
  const auto good = dir.path() / "good.json";
  const auto bad = dir.path() / "bad.json";
  // The temporary stream closes at the end of its statement, so the whole text is on disk before a
  // host opens the file.
  std::ofstream(good) << R"({"blocked_hold": 3000})";
  std::ofstream(bad) << R"({"blocked_hold": "soon"})";
  const auto program = qv::testing::sibling_program("qv-invoke");
  {
    qv::testing::InvokeOptions options;
    options.stderr_file = dir.path() / "bad.err";
    qv::testing::InvokeProcess host(dir.path() / "home-bad", {program, "--timeouts", bad.string()}, options);
    // This is a raw wait status, hence the macros: a host killed by a signal must not pass for one
    // that exited with 2.
    const int status = host.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(host.log_text().find("--timeouts " + bad.string() + ": bound \"blocked_hold\" must be a whole number >= 0"),
              std::string::npos)
        << host.log_text();
  }
  qv::testing::InvokeProcess host(dir.path() / "home-good", {program, "--timeouts", good.string()});
  // No new_core was sent, so "NotInitialized" is the expected answer; it shows that the host got
  // past its arguments and serves lines.
  auto lines = host.call(1, "get_init_state");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"id":1,"ok":"NotInitialized"})");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace detail_invoke_timeouts_test
}  // namespace qv::invoke
