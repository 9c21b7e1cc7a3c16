/*
 * Covers the error classes that steer the ladder, the per-peer cooldown, and the single retry
 * after a trust-lane mismatch. The retry tests pass a lambda as the ladder, which counts its runs
 * and can change the host's trust tier midway. That makes it visible whether the second run
 * depends on a changed snapshot.
 */
#include "core/services/nearby/ladder/lane_heal.h"

#include <gtest/gtest.h>

#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/ladder/rung_error_class.h"
#include "core/services/nearby/scripted_nearby_host_internal.h"
#include "testing/log_capture.h"

namespace qv::nearby {
namespace {

using testing_support::ScriptedHost;

// Kind and text must both match. The mismatch text under Transport falls to class 0, and so does a
// Protocol text cut one letter short. In these rows a silent error is always class 1, though class
// 1 also holds errors that are not silent, and the no-path errors are class 0.
TEST(RungErrorClass, ByKindAndText) {
  const QvError mismatch = nearby_error_to_core_error(nearby_error(NearbyErrorKind::TrustLaneMismatch, "friend", "same-account"));
  // The suffix after the constant shows that trailing detail does not prevent a match.
  const QvError silent = nearby_error_to_core_error(
      nearby_error(NearbyErrorKind::Kex, std::string(kNoSessionAckAfterRetransmits) + " (peer never subscribed)"));
  struct Case {
    QvError e;
    std::uint8_t cls;
    bool silent;
    bool no_path;
  };
  const std::vector<Case> cases = {
      {mismatch, 2, false, false},
      {QvError(ErrorKind::Transport, mismatch.text), 0, false, false},
      {QvError(ErrorKind::Protocol, "trust-lane mismatc"), 0, false, false},
      {silent, 1, true, false},
      {QvError(ErrorKind::Protocol, "same-account KEX: peer wire is still serving a previous session (9 sealed frames, no session-ack)"), 1, false, false},
      {nearby_error_to_core_error(nearby_error(NearbyErrorKind::NoKexResponder)), 1, false, false},
      {QvError(ErrorKind::Transport, "peer did not return candidates within 15s (peer gone?)"), 1, true, false},
      {QvError(ErrorKind::Transport, "control wire failed during the candidate exchange: eof"), 1, true, false},
      {QvError(ErrorKind::Transport, "direct wi-fi link not formed: timeout"), 1, false, false},
      {QvError(ErrorKind::Transport, "no local data path: no LAN candidate confirmed a data path"), 0, false, true},
      {QvError(ErrorKind::Transport, "no direct link possible: x"), 0, false, true},
      {QvError(ErrorKind::Protocol, "no local data path"), 0, false, false},
      {QvError(ErrorKind::CertInvalid, std::string(kNoSessionAckAfterRetransmits)), 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.text);
    EXPECT_EQ(classify_rung_error(c.e), c.cls);
    EXPECT_EQ(is_silent_exchange_error(c.e), c.silent);
    EXPECT_EQ(is_no_data_path_error(c.e), c.no_path);
  }
}

TEST(LaneHeal, CooldownOf30Seconds) {
  // A capacity of two lets the third peer below force an eviction.
  HealCooldowns c(2);
  EXPECT_TRUE(c.take("p", 1'000));
  // 29 seconds have passed, one short of the limit. The refusal must not move the stored time, or
  // the attempt at 1030 would be refused too.
  EXPECT_FALSE(c.take("p", 1'029));
  EXPECT_TRUE(c.take("p", 1'030));
  // Past its capacity the oldest peer is forgotten, so it may heal at once.
  EXPECT_TRUE(c.take("q", 1'031));
  // The third peer in a map of two pushes out p, whose last heal at 1030 is the oldest.
  EXPECT_TRUE(c.take("r", 1'031));
  // Only 2 seconds after its last heal, p would be refused if its entry were still there.
  EXPECT_TRUE(c.take("p", 1'032));
}

// Three callbacks write to one list, so their order relative to each other is checked as well as
// their content. The rest are empty because the interface requires them.
struct RecordingListener final : sessions::SendListener {
  std::vector<std::string> seen;
  void on_progress(sessions::TransferProgress) override {}
  void on_path_dropped(std::string s, std::string why) override { seen.push_back("dropped " + s + " " + why); }
  void on_send_note(std::string) override {}
  void on_path_restored(std::string s, std::string, std::uint64_t) override { seen.push_back("restored " + s); }
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string, std::string) override {}
  void on_session_failed(std::string, QvError) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, sessions::GuidedStep) override {}
  void on_send_note_pair(std::string a, std::string b) override { seen.push_back("note " + a + " " + b); }
  void on_transfer_cancelled(std::string, bool) override {}
};

TEST(LaneHeal, RetriesOnlyWhenTheRefreshChangedThePeer) {
  const QvError mismatch =
      nearby_error_to_core_error(nearby_error(NearbyErrorKind::TrustLaneMismatch, "same-account", "paired"));
  struct Case {
    const char* name;
    bool changes;
    // Indexed by run number. In the unchanged case the second entry is never read, since the
    // ladder runs once.
    std::vector<bool> answers_fail;  // per body run
    int runs;
    bool ok;
  };
  for (const Case& c : {Case{"nothing changed", false, {true, true}, 1, false},
                        Case{"friend became same-account", true, {true, true}, 2, false},
                        Case{"the retry carries", true, {true, false}, 2, true}}) {
    SCOPED_TRACE(c.name);
    ScriptedHost h;
    h.tier = 1;
    // Tier 1 yields a snapshot only when the friend's account is known, so this gives the first
    // snapshot a value.
    h.friend_account = "f1";
    HealCooldowns cooldowns;
    auto listener = std::make_shared<RecordingListener>();
    int runs = 0;
    qv::testing::LogCapture logs;
    auto got = run_with_lane_heal(h, cooldowns, "peer", "sid", listener, [&]() -> Result<sessions::SendSessionHandle> {
      const bool failing = c.answers_fail[std::size_t(runs)];
      // The tier moves from 1 to 0 inside the first run, after the earlier snapshot was taken. The
      // later one then differs in kind, which is enough for a retry whatever the account text is.
      if (runs++ == 0 && c.changes) h.tier = 0;
      if (failing) return std::unexpected(mismatch);
      return sessions::SendSessionHandle{};
    });
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(bool(got), c.ok);
    if (!got) EXPECT_EQ(got.error(), mismatch);
    // One heal is expected even when the retry fails with the same mismatch, because the second
    // result is not examined.
    EXPECT_EQ(h.heals, 1);
    // The same three notices are expected in each case, including the one where no retry follows.
    EXPECT_EQ(listener->seen, (std::vector<std::string>{"note sid tier-mismatch", "dropped sid tier-mismatch", "restored sid"}));
    EXPECT_EQ(logs.count("the refresh changed nothing — the divergence is not ours to fix"), c.changes ? 0u : 1u);
  }
}

// An error of another class returns straight after the first run, before the listener or the
// cooldown is used, so a null listener is enough here.
TEST(LaneHeal, OtherErrorsAreNotHealed) {
  ScriptedHost h;
  HealCooldowns cooldowns;
  int runs = 0;
  auto got = run_with_lane_heal(h, cooldowns, "peer", "sid", nullptr, [&]() -> Result<sessions::SendSessionHandle> {
    ++runs;
    return fail(ErrorKind::Protocol, "same-account KEX: bad ack eph_pub");
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(h.heals, 0);
}

}  // namespace
}  // namespace qv::nearby
