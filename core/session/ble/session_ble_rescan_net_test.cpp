// A nearby rescan of the session restarts the BLE scan of the link the
// session holds, whichever was made first, the link or the routing (on
// loopback: the session's multicast interface is 127.0.0.1).
#include <gtest/gtest.h>

#include <atomic>

#include "core/session/ble/session_ble_link.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/session_test_env_internal.h"

namespace qv::ble::detail_session_ble_rescan_net_test {

// Counts the scan restarts; every other operation succeeds doing nothing.
class ScanCountingRadio final : public ports::BleRadio {
 public:
  // Running totals that are never reset, so a test has to compare readings taken before and after
  // the step it measures.
  std::atomic<int> stops{0}, starts{0};
  ports::RadioCaps capabilities() override { return {}; }
  Status start_advertising(ports::BleBytes) override { return {}; }
  Status stop_advertising() override { return {}; }
  Status start_scan() override {
    ++starts;
    return {};
  }
  Status stop_scan() override {
    ++stops;
    return {};
  }
  Status connect(std::string) override { return {}; }
  Status disconnect(std::string) override { return {}; }
  Status release_peripheral(std::string) override { return {}; }
  Status release_central(std::string) override { return {}; }
  Status send(std::string, ports::BleBytes) override { return {}; }
  bool flag_query() override { return false; }
  std::optional<std::vector<std::string>> probe_idle_links() override { return std::nullopt; }
  std::optional<std::size_t> link_limit() override { return std::nullopt; }
  std::optional<std::size_t> served_centrals_ceiling() override { return std::nullopt; }
  ports::RadioAvail phase() override { return ports::RadioAvail::Available; }
};

TEST(SessionBleRescanNet, TheRescanReachesTheSessionsLinkWhicheverCameFirst) {
  // Each order gets its own environment and session, so the second pass cannot find a link or
  // routing left by the first.
  for (const bool link_first : {true, false}) {
    SCOPED_TRACE(link_first ? "the link, then the routing" : "the routing, then the link");
    session::testing::SessionEnv env;
    env.multicast_interface = [] { return lan::parse_ipv4("127.0.0.1"); };
    auto core = env.open();
    ASSERT_TRUE(core);
    auto radio = std::make_shared<ScanCountingRadio>();
    auto make_link = [&] {
      // The local pointer ends with the lambda; the session's slot keeps the link, and that is
      // where the rescan has to find it.
      auto link = make_session_ble_link(*core, {});
      ASSERT_TRUE(link) << link.error().text;
      (*link)->set_ble_radio(radio);
      // Started only after the counting radio is in place, so the scan calls of this start go to
      // it as well.
      ASSERT_TRUE((*link)->start_ble_control("everyone"));
    };
    if (link_first) make_link();
    auto routing = nearby::session_nearby_routing(*core);
    ASSERT_TRUE(routing) << routing.error().text;
    if (!link_first) make_link();
    ASSERT_TRUE((*routing)->start_nearby_discovery());
    // Read after the link and discovery are both running, so scans begun during the setup drop out
    // of the differences below. If starts stood at 2 here, the rescan must leave it at 3.
    const int stops = radio->stops, starts = radio->starts;
    auto r = (*routing)->rescan_nearby();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, 15'000u);
    // Exactly one stop and one start make a restart; zero would mean the rescan missed the
    // session's link.
    EXPECT_EQ(radio->stops - stops, 1);
    EXPECT_EQ(radio->starts - starts, 1);
    (*routing)->stop_nearby_discovery();
    // The routing is dropped while the session is still open, before the end of the pass destroys
    // both.
    nearby::drop_session_nearby_routing(*core);
  }
}

}  // namespace qv::ble::detail_session_ble_rescan_net_test
