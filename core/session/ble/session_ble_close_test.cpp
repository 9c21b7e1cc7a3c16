// Dropping a core while its BLE dial watch sleeps on the clock and a task's
// step still holds the link (and through it the runtime): the drop returns
// only once the runtime has ended, so nothing sleeps on or reads the clock
// the core was lent after that.
#include "core/session/ble/session_ble_link.h"

#include <gtest/gtest.h>

#include "core/platform/runtime/safe_runtime.h"
#include "core/session/close_test_support_internal.h"
#include "testing/ble_cores.h"

namespace qv::ble {
namespace detail_session_ble_close_test {

using qv::session::testing::hold_until_gone;
using qv::testing::BleCore;
using qv::testing::BleCores;

TEST(BleCoreClose, ADropReturnsOnlyOnceTheRuntimeADialWatchSleptOnHasEnded) {
  BleCores cores;
  sim::SimRadioKnobs off_air;  // a dial that nothing answers
  off_air.disable_adapter = true;
  BleCore& a = cores.add("A-radio", off_air);
  ASSERT_TRUE(a.link->start_ble_control("everyone"));
  const std::uint64_t t0 = cores.clock().mono_ms();
  const std::uint64_t answer_by = t0 + a.link->core_timings().dial_result_wait_ms();
  const std::uint64_t grace_end = answer_by + a.link->core_timings().dial_terminal_grace_ms();
  ASSERT_TRUE(a.link->ble_dial_peer("Z-radio", false));
  a.link->spawn_dial_watch("Z-radio");
  ASSERT_TRUE(cores.clock().wait_for_sleeper(answer_by));
  cores.clock().advance(answer_by - t0);
  ASSERT_TRUE(cores.clock().wait_for_sleeper(grace_end));  // the watch's grace sleep
  const std::weak_ptr<SafeRuntime> runtime = a.session->runtime();
  const std::weak_ptr<session::CoreSession> session = a.session;
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  hold_until_gone(*a.session->runtime(), a.link, session, give_up);
  cores.medium().remove_radio(a.address, false);
  a.link.reset();
  a.port.reset();
  a.radio.reset();
  a.session.reset();
  const bool ended = runtime.expired();
  const bool still_asleep = cores.clock().wait_for_sleeper(grace_end, std::chrono::milliseconds(0));
  give_up->store(true);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(still_asleep);
}

}  // namespace detail_session_ble_close_test
}  // namespace qv::ble
