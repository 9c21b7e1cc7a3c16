#include "core/session/journal_state/journal_state.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/domain/named_mutex.h"
#include "core/obs/journal/journal_ring.h"
#include "core/session/session_test_env_internal.h"

namespace qv::session {
namespace journal_state_test_detail {

using Rows = sm::PeerWifiLinkRows;
using qv::session::testing::SessionEnv;

TEST(JournalState, EveryKeyWithItsReadingAndBusySourcesReadADash) {
  NamedMutex<std::vector<std::string>> sends{"send registry lock", std::vector<std::string>{"s1", "s2"}};
  JournalStateSources s;
  s.foreground = [] { return Reading<bool>(true); };
  s.ble_adv = [] { return Reading<std::optional<bool>>(std::optional<bool>(false)); };
  s.ble_scan = [] { return Reading<std::optional<bool>>(std::optional<bool>()); };
  s.pw_link = [] { return std::string("up"); };
  s.pw_lanes = [] { return std::optional<std::string>("host_ap=Off join_ap=Off awdl=Unknown"); };
  s.lan = [] { return true; };
  s.sends = [&]() -> Reading<std::vector<std::string>> {
    auto got = sends.try_with([](const auto& v) { return v; });
    if (!got) return Busy{};
    return *got;
  };
  s.recv = [] { return Reading<std::uint64_t>(std::uint64_t{2}); };
  s.neg = [] { return Reading<std::uint64_t>(Gone{}); };
  s.quick = [] { return Reading<bool>(false); };
  s.ring = [] { return std::size_t{7}; };

  EXPECT_EQ(journal_state_snapshot(s).dump(),
            R"({"ble_adv":false,"ble_scan":null,"fg":true,"lan":true,"os":"linux",)"
            R"("pw_lanes":"host_ap=Off join_ap=Off awdl=Unknown","pw_link":"up","quick":false,"recv":2,)"
            R"("ring":7,"sends":["s1","s2"],"ver":"0.1.0"})");

  // Held by another thread for the whole snapshot.
  std::promise<void> held, release;
  std::thread owner([&] {
    sends.with([&](auto&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  EXPECT_EQ(journal_state_snapshot(s)["sends"], "-");
  release.set_value();
  owner.join();

  EXPECT_EQ(journal_state_snapshot(JournalStateSources{}).dump(), R"({"os":"linux","ver":"0.1.0"})");
}

TEST(JournalState, PeerWifiLinkSummaryTakesTheFirstOfUpAndForming) {
  using S = sm::PeerWifiLinkState;
  struct Case {
    std::vector<S> states;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{}, "-"},
      {{S::Draining}, "down"},
      {{S::Draining, S::Consent}, "forming"},
      {{S::Forming}, "forming"},
      {{S::Forming, S::Up, S::Draining}, "up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Rows rows;
    std::uint64_t link = 0;
    for (S st : c.states) rows.rows()[sm::PeerWifiLinkKey{"peer", ++link, sm::PeerWifiLane::Host}].state = st;
    EXPECT_EQ(peer_wifi_link_summary(rows), c.want);
  }
}

// The journal calls its state provider while it may hold the ring's lock:
// the ring count is read without taking it.
TEST(JournalState, TheRingCountIsReadWhileTheRingIsLocked) {
  obs::JournalEntry entry;
  entry.message = "journal state test: an entry for the ring";
  obs::journal_ring().push(entry);
  std::optional<nlohmann::json> state;
  obs::journal_ring().visit_newest(1, [&](const auto&) { state = journal_state_snapshot(session_journal_sources({})); });
  ASSERT_TRUE(state);
  EXPECT_GE((*state)["ring"].get<std::size_t>(), 1u);
}

TEST(JournalState, TheSessionsSourcesNameWhatRunsAndLeaveOutWhatIsGone) {
  SessionEnv env;
  auto core = env.open();
  const auto with_core = journal_state_snapshot(session_journal_sources(core));
  for (const char* key : {"os", "ver", "fg", "pw_link", "ring"}) EXPECT_TRUE(with_core.contains(key)) << key;
  const std::weak_ptr<CoreSession> weak = core;
  core.reset();
  const auto gone = journal_state_snapshot(session_journal_sources(weak));
  EXPECT_FALSE(gone.contains("recv"));
  EXPECT_FALSE(gone.contains("neg"));
}

}  // namespace journal_state_test_detail
}  // namespace qv::session
