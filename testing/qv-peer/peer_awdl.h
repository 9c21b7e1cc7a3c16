// qv-peer's AWDL road (--awdl-medium): the simulated AWDL platform on a
// thread of its own, in a formation attempt and armed from the start, its
// peer link in the process's platform stream slot.
//
// - A receiver serves every link that comes up into its own LAN listeners
//   through an AWDL bridge of its own (its data lanes can be pointed at
//   another port: the tests put another device's data server there).
// - A sender waits for a link, opens the core session's registered bridge
//   and sends to its two loopback addresses, so the control line and the
//   data plane cross the platform link and nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/domain/error.h"
#include "core/platform/awdl/awdl_bridge.h"
#include "core/platform/peer_wifi/peer_wifi_platform.h"
#include "core/ports/transports/platform_stream.h"
#include "testing/qv-peer/peer_args.h"

namespace qv {
class SafeRuntime;
}
namespace qv::testing::awdl_sim {
class SimAwdlPlatform;
}
namespace qv::awdl_mux {
class CoreAwdlBridge;
}

namespace qv::peer {

class PeerAwdl {
 public:
  // Armed from the start, or (`armed` false) left for a formation to arm
  // through platform().
  explicit PeerAwdl(const AwdlArgs& args, bool armed = true);
  // Disarms the platform and waits until its advert is gone, so a later
  // device on the same medium never dials a dead one.
  ~PeerAwdl();
  PeerAwdl(const PeerAwdl&) = delete;
  PeerAwdl& operator=(const PeerAwdl&) = delete;

  // The platform link once one is up; Transport "awdl: no peer link within
  // {ms} ms" at the deadline.
  Result<std::shared_ptr<ports::PlatformStream>> wait_for_link(std::chrono::milliseconds within) const;

  // The platform, to register with the process's AWDL registry; unregister
  // it before this object goes.
  platform::AwdlPlatform& platform();

 private:
  // Never destroyed, and held where the process can still reach it: a link
  // the core still holds closes its socket through it after this object is
  // gone (qv-peer ends soon after). One a process: it is stopped with us.
  static boost::asio::io_context& process_io();
  boost::asio::io_context& io_ = process_io();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<testing::awdl_sim::SimAwdlPlatform> platform_;
  std::thread thread_;
};

// The receiving side: answers every platform link that comes up with a
// serving session of `bridge`, on `runtime`, until dropped.
class AwdlLaneServer {
 public:
  AwdlLaneServer(std::shared_ptr<SafeRuntime> runtime, std::shared_ptr<awdl_mux::CoreAwdlBridge> bridge);
  ~AwdlLaneServer();
  AwdlLaneServer(const AwdlLaneServer&) = delete;
  AwdlLaneServer& operator=(const AwdlLaneServer&) = delete;

 private:
  std::shared_ptr<SafeRuntime> runtime_;
  std::shared_ptr<awdl_mux::CoreAwdlBridge> bridge_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How long a sender waits for the platform link to form.
inline constexpr std::chrono::milliseconds kAwdlLinkWait{60'000};

}  // namespace qv::peer
