#include "core/services/discovery/account_lane/account_bridge.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace qv::discovery {
namespace account_bridge_test_detail {

class Inner final : public LanDiscoveryListener {
 public:
  void on_peer_appeared(const AccountLanePeer& p) override { calls.push_back("appeared " + p.device_id); }
  void on_peer_lost(const std::string& id) override { calls.push_back("lost " + id); }
  void on_discovery_stopped(const QvError& e) override { calls.push_back("stopped " + e.text); }
  std::vector<std::string> calls;
};

// The unified list as the sink sees it: the rows shown, and what was fed and withdrawn.
struct FakeList {
  std::set<std::string> members{"sib", "other"};
  std::map<std::string, std::string> rows;  // device id -> control address text
  std::vector<std::string> fed, withdrawn;
  BridgeSink sink() {
    return BridgeSink{
        [this](const std::string& id, const LanSocketAddr& at, bool inbound) {
          fed.push_back(id + (inbound ? " inbound" : ""));
          if (!members.contains(id)) return false;
          rows[id] = lan_socket_addr_text(at);
          return true;
        },
        [this](const std::string& id) {
          withdrawn.push_back(id);
          rows.erase(id);
        },
        [this](const std::string& id, const LanSocketAddr& at) {
          auto it = rows.find(id);
          return it != rows.end() && it->second == lan_socket_addr_text(at);
        }};
  }
};

AccountLanePeer peer(std::string id, std::string ip = "10.77.0.2") {
  AccountLanePeer p;
  p.device_id = std::move(id);
  p.control_addr = {ip, 53318, false};
  p.discovery_addr = {ip, 53317, false};
  return p;
}

TEST(AccountBridge, HeardThenLostIsFedWithdrawnAndForwarded) {
  qv::testing::ManualClock clock;
  FakeList list;
  auto inner = std::make_shared<Inner>();
  auto state = std::make_shared<AccountBridgeState>();
  AccountBridgeListener bridge(inner, list.sink(), state, clock);
  bridge.on_peer_appeared(peer("sib"));
  bridge.on_peer_appeared(peer("stranger"));  // not of the roster: kept, never shown
  EXPECT_EQ(list.rows.at("sib"), "10.77.0.2:53318");
  EXPECT_FALSE(list.rows.contains("stranger"));
  bridge.on_peer_lost("sib");
  bridge.on_peer_lost("stranger");
  EXPECT_EQ(list.withdrawn, std::vector<std::string>{"sib"}) << "only a bridged entry is withdrawn";
  EXPECT_EQ(inner->calls,
            (std::vector<std::string>{"appeared sib", "appeared stranger", "lost sib", "lost stranger"}));
  bridge.on_discovery_stopped(QvError(ErrorKind::Transport, "gone"));
  EXPECT_EQ(inner->calls.back(), "stopped gone");
}

TEST(AccountBridge, AnInboundOnlyEntryExpiresAfterItsClockAndAReapedRowIsBridgedAgain) {
  qv::testing::ManualClock clock;
  FakeList list;
  auto state = std::make_shared<AccountBridgeState>();
  AccountBridgeListener bridge(nullptr, list.sink(), state, clock);

  bridge.on_inbound("other", {"10.77.0.3", 40000, false});
  EXPECT_EQ(list.rows.at("other"), "10.77.0.3:53318") << "the control port, not the connection's";
  // Shown already: another inbound connection feeds nothing, but restarts the clock.
  clock.advance(100'000);
  bridge.on_inbound("other", {"10.77.0.3", 40001, false});
  EXPECT_EQ(list.fed, std::vector<std::string>{"other inbound"});
  clock.advance(119'999);
  EXPECT_TRUE(bridge.sweep().empty());
  clock.advance(1);
  EXPECT_EQ(bridge.sweep(), std::vector<std::string>{"other"});
  EXPECT_EQ(list.withdrawn, std::vector<std::string>{"other"});

  // Heard on the lane: no clock, so no expiry; a reaped row comes back at the next sweep.
  bridge.on_peer_appeared(peer("sib"));
  list.rows.erase("sib");
  clock.advance(500'000);
  EXPECT_TRUE(bridge.sweep().empty());
  EXPECT_EQ(list.rows.at("sib"), "10.77.0.2:53318");
  // A new start clocks it: unheard for the expiry, it goes.
  state->start_loss_clocks(clock.mono_ms());
  clock.advance(120'000);
  EXPECT_EQ(bridge.sweep(), std::vector<std::string>{"sib"});
}

}  // namespace account_bridge_test_detail
}  // namespace qv::discovery
