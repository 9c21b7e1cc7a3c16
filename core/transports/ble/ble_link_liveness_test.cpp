// The link sweep: silent links pinged then ended, a clock jump, and the
// unauthenticated zombie's time to live.
#include "core/transports/ble/ble_link.h"

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "core/transports/ble/ble_link_transport.h"
#include "core/wires/ble/advert_beacon.h"
#include "testing/log_capture.h"

namespace qv::ble::link_test {
namespace {

using qv::testing::eventually;

TEST_F(BleLinkTest, SilentLinksArePingedThenEnded) {
  start();
  link->ble_on_connected("p", "p", true, 185);
  ASSERT_TRUE(deliver("p", R"({"type":"mtu-adv","rxMtu":185})"));  // the last inbound frame
  radio->clear_frames();
  qv::testing::LogCapture logs;
  const std::uint64_t t0 = clock.mono_ms();
  // Passes at 5 s steps; the first two quiet seconds after the sweep started
  // count as a thaw's quiet time, which ends at 10 s.
  for (int pass = 1; pass <= 4; ++pass) {
    ASSERT_TRUE(clock.wait_for_sleeper(t0 + 5000ull * pass));
    clock.advance(5000);
  }
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 25000));
  ASSERT_TRUE(eventually([&] { return radio->lines("p").size() == 1; }));
  EXPECT_EQ(radio->lines("p")[0], R"({"type":"link-ping"})");
  clock.advance(5000);
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 30000));
  ASSERT_TRUE(eventually([&] { return radio->lines("p").size() == 2; }));
  EXPECT_EQ(link->role_state_of("p"), 1);
  clock.advance(5000);
  ASSERT_TRUE(eventually([&] { return link->role_state_of("p") == 255; }));
  EXPECT_EQ(logs.count("the peer answered no link-ping — ending a link the OS still reports"), 1u);
  EXPECT_FALSE(link->has_live_ble_conn("p"));
  EXPECT_GE(radio->count("disconnect"), 1u);
}

TEST_F(BleLinkTest, AClockJumpMarksProvenLinksThawedAndEndsNoLinkInThatPass) {
  start();
  link->ble_on_connected("p", "p", true, 185);
  ASSERT_TRUE(deliver("p", R"({"type":"mtu-adv","rxMtu":185})"));
  // A proof made the link authenticated.
  sm::TableOutput out;
  const std::uint64_t t0 = clock.mono_ms();
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 5000));
  link->with_role([](const RoleState*) { return 0; });
  // Authenticate the row through the same path a proof takes.
  link->mark_conn_authenticated("p", "p");
  {
    // The row moves to UpAuth the way reconnect authentication leaves it.
    auto set = [&](RoleState* rs) {
      auto p = rs->row("p")->payload;
      rs->set_row("p", BleLinkState::UpAuth, p, static_cast<std::int64_t>(clock.mono_ms()), "authenticated", out);
    };
    link->with_role([&](const RoleState* rs) {
      set(const_cast<RoleState*>(rs));
      return 0;
    });
  }
  out.flush();
  qv::testing::LogCapture logs;
  clock.advance(60000);  // the machine slept a minute
  ASSERT_TRUE(eventually([&] { return link->role_state_of("p") == 3; }));
  EXPECT_TRUE(eventually([&] {
    return logs.count("this process was frozen — every proven BLE link needs a fresh dial before a send rides it") == 1;
  }));
  // Silent 60 s, but just thawed: pinged, not ended.
  EXPECT_TRUE(eventually([&] { return radio->lines("p").size() >= 3; }));
  EXPECT_EQ(link->role_state_of("p"), 3);
}

TEST_F(BleLinkTest, AnUnauthenticatedZombieGoesAtItsTimeToLive) {
  BleTimings t;
  t.end_after_ms = 1'000'000;  // silence alone never ends it here
  t.ping_after_ms = 900'000;
  make(t);
  start();
  link->ble_on_connected("z", "z", false, 185);
  link->ble_on_connected("paired", "paired", false, 185);
  link->note_ble_conn_peer("paired", "paired-device");
  const std::uint64_t t0 = clock.mono_ms();
  for (int pass = 1; pass <= 23; ++pass) {
    ASSERT_TRUE(clock.wait_for_sleeper(t0 + 5000ull * pass));
    clock.advance(5000);
  }
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 5000ull * 24));
  EXPECT_EQ(link->role_state_of("z"), 1) << "115 s: still inside its time to live";
  clock.advance(5000);
  ASSERT_TRUE(eventually([&] { return link->role_state_of("z") == 255; }));
  EXPECT_EQ(link->role_state_of("paired"), 1) << "a paired peer's link is no zombie";
}

}  // namespace
}  // namespace qv::ble::link_test
