/*
 * Checks that unusable time bounds are refused with the exact error, and that two contexts keep
 * separate counters, timings, radios and clocks.
 */
#include "core/transports/ble_context/ble_context.h"

#include <gtest/gtest.h>

#include "testing/stepped_clock.h"

namespace qv::ble::detail_ble_context_test {

TEST(BleTimings, CheckRefusesBoundsThatBreakTheLink) {
  EXPECT_TRUE(check_ble_timings(BleTimings{}));
  BleTimings zero_sweep;
  zero_sweep.sweep_period_ms = 0;
  EXPECT_EQ(check_ble_timings(zero_sweep).error(),
            QvError(ErrorKind::InvalidArgument, "ble timings: sweep_period_ms must be above 0"));
  BleTimings late_ping;
  // Equal bounds are the edge case: the ping must come strictly before the end, so 30'000 against
  // 30'000 is refused.
  late_ping.ping_after_ms = late_ping.end_after_ms;
  EXPECT_EQ(check_ble_timings(late_ping).error(),
            QvError(ErrorKind::InvalidArgument, "ble timings: ping_after_ms must be below end_after_ms"));
}

// Two cores in one process: each context numbers its own write turns, holds
// its own radio and timings, and reads its own clock.
TEST(BleContext, TwoCoresShareNothing) {
  testing::SteppedClock clock_a(5'000), clock_b(9'000);
  BleTimings short_t;
  short_t.dial_result_wait_ms = 2'000;
  // Only `a` gets the shortened wait; `b` is built from the defaults, hence 2'000 against 20'000
  // below.
  BleContext a(short_t, &clock_a), b({}, &clock_b);
  EXPECT_EQ(a.next_link_gen(), 1u);
  EXPECT_EQ(a.next_link_gen(), 2u);
  EXPECT_EQ(b.next_link_gen(), 1u);
  EXPECT_EQ(a.core_timings().dial_result_wait_ms(), 2'000u);
  EXPECT_EQ(b.core_timings().dial_result_wait_ms(), 20'000u);
  // Moves one clock by 10, so `a` reads 5'010 while `b` must still read 9'000.
  clock_a.advance(10);
  EXPECT_EQ(a.monotonic_ms(), 5'010);
  EXPECT_EQ(b.monotonic_ms(), 9'000);
  EXPECT_EQ(a.radio(), nullptr);
}

}  // namespace qv::ble::detail_ble_context_test
