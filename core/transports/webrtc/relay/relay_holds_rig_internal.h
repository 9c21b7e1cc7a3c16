// Test support: relay holds on a stepped clock, their tasks on an io_context
// the test polls, the minter scripted.
#pragma once

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transports/webrtc/relay/relay_holds.h"
#include "testing/scripted_relay_minter.h"
#include "testing/stepped_clock.h"

namespace qv::transports::webrtc {

struct RelayHoldsRig {
  boost::asio::io_context io;
  ::qv::testing::SteppedClock clock;
  std::shared_ptr<::qv::testing::ScriptedRelayMinter> minter = std::make_shared<::qv::testing::ScriptedRelayMinter>();
  std::shared_ptr<RelayHolds> holds;

  explicit RelayHoldsRig(bool installed = true) {
    holds = RelayHolds::create(clock);
    if (installed) install();
  }
  void install() {
    holds->install(minter, [this](boost::asio::awaitable<void> t) {
      boost::asio::co_spawn(io, std::move(t), boost::asio::detached);
      return true;
    });
  }
  // Runs everything that is ready.
  void settle() {
    io.restart();
    io.poll();
  }
};

}  // namespace qv::transports::webrtc
