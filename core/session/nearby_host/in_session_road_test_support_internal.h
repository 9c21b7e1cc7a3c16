// The start the in-session road's tests share: A and B, two devices of one
// account on the simulated medium with a proven BLE link between them, and
// B's receiver on loopback. The LAN paths and what else a row needs are the
// row's own.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "core/platform/wait_clock.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/in_session_road_internal.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"

namespace qv::nearby::in_session_road {

// Adds A and B to `cores` and starts B's receiver into `events`, its files
// under B's "downloads". `b_data_clock`: the receiver data server's clock
// (none: its own); `sender_mirror_silence`: A's mirror silence bound (B's is
// always the road's: its lines leave a cut LAN line only by that bound).
inline void start_road_ends(::qv::testing::BleCores& cores, ::qv::testing::BleCore*& a, ::qv::testing::BleCore*& b,
                            const std::shared_ptr<RoadEvents>& events, std::unique_ptr<sessions::CoreReceiver>& rx,
                            const WaitClock* b_data_clock = nullptr,
                            std::chrono::milliseconds sender_mirror_silence = kRoadMirrorSilence) {
  a = &cores.add("A-radio", {}, core_setup(nullptr, sender_mirror_silence));
  b = &cores.add("B-radio", {}, core_setup(b_data_clock));
  sibling_link_test::link_siblings(cores, *a, *b);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(session::session_set_download_dir(*b->session, b->dir->path() / "downloads"));
  auto started = sessions::start_receiver(*b->session, events, sessions::core_road_test::loopback_options());
  ASSERT_TRUE(started) << started.error().text;
  rx = std::move(*started);
}

}  // namespace qv::nearby::in_session_road
