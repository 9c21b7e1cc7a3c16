/*
 * Drives the watch by hand on one io_context: subscribe, change the lanes, check the table,
 * cancel.
 */
#include "core/services/peer_wifi/service/capability_watch.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/domain/sm/radio_avail_table.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"

namespace qv::peer_wifi {
namespace {

TEST(PeerWifiCapabilityWatch, AGrantChangeRereadsTheLanes) {
  testing::WifiPair pair;
  sm::RadioAvailTable radios;
  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  bool ended = false;
  boost::asio::co_spawn(io, reread_lanes_on_grant_changes(pair.a.registry, radios),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  // Runs the coroutine up to its first wait, so the subscription exists before the change below is
  // reported.
  io.poll();
  EXPECT_EQ(radios.state(sm::Radio::WifiSta), sm::RadioState::NoApi) << "nothing read before a change";
  pair.a.platform->set_lanes({platform::PlatformLaneState::ready(),
                              platform::PlatformLaneState::disabled(platform::PlatformLaneState::Reason::RadioOff,
                                                                    platform::PlatformLaneState::Enable::Auto),
                              platform::PlatformLaneState::unavailable()});
  platform::CorePeerWifiAdapterSink(pair.a.table, pair.a.registry, pair.clock).on_adapter_grant_changed();
  // The earlier poll ran out of ready work and stopped the context; without a restart the next
  // poll would run nothing.
  io.restart();
  io.poll();
  EXPECT_EQ(radios.state(sm::Radio::WifiSta), sm::RadioState::Off);
  EXPECT_EQ(radios.state(sm::Radio::WifiAp), std::nullopt);
  // The loop has no end of its own here, so the completion handler setting `ended` shows that
  // cancellation reaches the wait.
  stop.emit(boost::asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qv::peer_wifi
