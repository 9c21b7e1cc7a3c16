/*
 * Feeds the gate fixed cost bytes through a fake provider and checks both its result and its debug
 * log. The registered provider outlives a test body, so the fixture clears it afterwards.
 */
#include "core/wires/server_api/online_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/platform/net_cost/net_cost.h"
#include "testing/log_capture.h"

namespace qv::wires {
namespace {

class FixedCost final : public platform::NetCostProvider {
 public:
  explicit FixedCost(std::uint8_t c) : cost(c) {}
  std::uint8_t current_cost() override { return cost; }
  std::uint8_t cost;
};

class OnlineGate : public ::testing::Test {
 protected:
  void TearDown() override { platform::register_net_cost_provider(nullptr); }
};

TEST_F(OnlineGate, RefusesOnlyWithoutARoute) {
  qv::testing::LogCapture logs;
  // Four bytes that must let calls through; having no provider at all, checked after the loop,
  // must do so too.
  for (std::uint8_t cost : {0, 1, 2, 255}) {
    SCOPED_TRACE(static_cast<int>(cost));
    platform::register_net_cost_provider(std::make_shared<FixedCost>(cost));
    EXPECT_TRUE(server_verb_online_gate().has_value());
  }
  platform::register_net_cost_provider(nullptr);
  EXPECT_TRUE(server_verb_online_gate().has_value());
  // Counted before the refusing call, so 0 covers the five open calls and the later 1 belongs to
  // the refusal alone.
  EXPECT_EQ(logs.count("server verb skipped: offline: this device reports no route to the internet"), 0u);

  platform::register_net_cost_provider(std::make_shared<FixedCost>(3));
  auto gate = server_verb_online_gate();
  ASSERT_FALSE(gate.has_value());
  EXPECT_EQ(gate.error(),
            ServerApiError::of(ServerApiErrorKind::Transport, "offline: this device reports no route to the internet"));
  EXPECT_EQ(logs.count("server verb skipped: offline: this device reports no route to the internet"), 1u);
}

}  // namespace
}  // namespace qv::wires
