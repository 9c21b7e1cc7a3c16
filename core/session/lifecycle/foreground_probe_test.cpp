/*
 * Checks the probe at two levels with a dialer that opens no sockets. The table test feeds
 * probe_listener one address at a time and compares both the address dialled and the verdict. The
 * second test runs foreground_probe over two receivers and follows a failed dial through to its
 * effects: the flags on ListenerHealth, the data re-bind callback and the log lines.
 */
#include "core/session/lifecycle/foreground_probe.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/log_capture.h"

namespace qv::session {
namespace {

using ports::SocketAddr;

// Answers the addresses it was told are alive.
struct FakeDialer : ListenerDialer {
  std::set<SocketAddr> alive;
  std::vector<SocketAddr> dialled;
  bool connects(const SocketAddr& t, std::chrono::milliseconds) override {
    dialled.push_back(t);
    return alive.contains(t);
  }
};

constexpr std::chrono::milliseconds kDeadline{750};

TEST(ForegroundProbe, TargetsAndVerdicts) {
  struct Case {
    SocketAddr listener;
    std::optional<std::string> lan;
    bool answers;
    SocketAddr dialled;
    ProbeVerdict verdict;
  };
  const Case cases[] = {
      {{"0.0.0.0", 53318}, "192.168.1.7", true, {"192.168.1.7", 53318}, ProbeVerdict::Answered},
      {{"0.0.0.0", 53318}, std::nullopt, true, {"127.0.0.1", 53318}, ProbeVerdict::Unprobed},
      {{"0.0.0.0", 53318}, std::nullopt, false, {"127.0.0.1", 53318}, ProbeVerdict::Dead},
      {{"10.0.0.2", 4000}, "192.168.1.7", true, {"10.0.0.2", 4000}, ProbeVerdict::Answered},
      {{"::", 4000}, "192.168.1.7", true, {"::1", 4000}, ProbeVerdict::Unprobed},
      {{"fe80::1", 4000}, std::nullopt, false, {"fe80::1", 4000}, ProbeVerdict::Dead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener.to_string());
    FakeDialer d;
    if (c.answers) d.alive.insert(c.dialled);
    EXPECT_EQ(probe_listener(c.listener, c.lan, d, kDeadline), c.verdict);
    // Comparing the whole list also proves that there was exactly one dial, with no second try at
    // another address.
    EXPECT_EQ(d.dialled, std::vector<SocketAddr>{c.dialled});
  }
}

TEST(ForegroundProbe, ADeadControlListenerIsReBoundAndALiveOneIsLeftAlone) {
  auto dead = std::make_shared<ports::ListenerHealth>();
  dead->set_addr(SocketAddr{"0.0.0.0", 53318});
  auto live = std::make_shared<ports::ListenerHealth>();
  live->set_addr(SocketAddr{"0.0.0.0", 53400});
  int data_rebinds = 0;
  std::vector<ProbedReceiver> receivers{
      {dead, [] { return std::optional<SocketAddr>(SocketAddr{"192.168.1.7", 9000}); }, [&] { ++data_rebinds; }},
      {live, {}, {}},
  };
  FakeDialer d;
  d.alive.insert({"192.168.1.7", 53400});
  qv::testing::LogCapture logs;
  foreground_probe(receivers, "192.168.1.7", d, kDeadline);

  EXPECT_TRUE(dead->take_rebind_requested());
  EXPECT_TRUE(dead->take_wake());
  EXPECT_FALSE(live->take_rebind_requested());
  EXPECT_EQ(data_rebinds, 1);
  EXPECT_EQ(logs.count("foreground probe: control listener 0.0.0.0:53318 does not answer at its peer-facing "
                       "address — forcing a re-bind"),
            1u);
  EXPECT_EQ(logs.count("foreground probe: data listener 192.168.1.7:9000 does not answer at its peer-facing "
                       "address — forcing a re-bind"),
            1u);
  // Three checks: control and data for the dead receiver, control alone for the live one, whose
  // data callbacks are empty.
  EXPECT_EQ(logs.count("foreground probe: listener checked"), 3u);
}

}  // namespace
}  // namespace qv::session
