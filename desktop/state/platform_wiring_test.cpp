#include "desktop/state/platform_wiring.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(NetCostClass, FollowsTheDefaultRoutes) {
  struct Case {
    std::vector<DefaultRoute> routes;
    std::uint8_t want;
  };
  // No route gives 2, a ppp or wwan route gives 0 even beside eth0, and the other names here, the
  // empty one included, give 1.
  const std::vector<Case> cases = {
      {{}, 2},
      {{{"eth0"}}, 1},
      {{{"ppp0"}}, 0},
      {{{"wwan0"}}, 0},
      {{{"eth0"}, {"wwan1"}}, 0},
      {{{""}}, 1},
      {{{"wlp2s0"}, {"eth0"}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cost_class_of(c.routes), c.want) << c.routes.size();
}

TEST(NetCostMonitor, ReadsThisMachinesRoutesAndReportsAClass) {
  auto routes = read_default_routes();
  ASSERT_TRUE(routes) << routes.error().text;
  auto monitor = NetCostMonitor::start();
  EXPECT_EQ(monitor->current_cost(), cost_class_of(*routes));
}

TEST(AwdlStandIn, IsNamedWithThirtyTwoHexDigitsAndHasNoAwdl) {
  auto a = make_awdl_stand_in();
  auto b = make_awdl_stand_in();
  // 3 characters for the prefix and 32 digits; the search below starts at 3 to skip the prefix.
  ASSERT_EQ(a->instance_name().size(), 35u);
  EXPECT_TRUE(a->instance_name().starts_with("qv-"));
  EXPECT_EQ(a->instance_name().find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_NE(a->instance_name(), b->instance_name());
  EXPECT_FALSE(a->awdl_available());
}

}  // namespace
}  // namespace qv::desktop
