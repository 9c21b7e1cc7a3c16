#include "testing/qv-peer/peer_awdl.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/platform/awdl/platform_stream_slot.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/transports/awdl_mux/awdl_bridge_core.h"
#include "testing/awdl_sim/sim_awdl_platform.h"

namespace qv::peer {

namespace detail_peer_awdl {

// The slot and the platform's advert are watched, not waited on: the
// simulated platform tells nobody when a link comes or goes.
constexpr std::chrono::milliseconds kWatchEvery{20};

}  // namespace detail_peer_awdl

boost::asio::io_context& PeerAwdl::process_io() {
  static auto* io = new boost::asio::io_context;
  return *io;
}

PeerAwdl::PeerAwdl(const AwdlArgs& args, bool armed) : work_(boost::asio::make_work_guard(io_)) {
  testing::awdl_sim::SimAwdlConfig config;
  config.medium = args.medium;
  config.listen_ip = args.ip;
  platform_ = std::make_unique<testing::awdl_sim::SimAwdlPlatform>(io_.get_executor(), config);
  thread_ = std::thread([this] { io_.run(); });
  if (!armed) return;
  // Any two non-empty tokens: the two qv-peer processes stand for a formation
  // attempt both devices already agreed on.
  platform_->begin_formation("qv-peer local", "qv-peer peer");
  platform_->arm();
}

platform::AwdlPlatform& PeerAwdl::platform() { return *platform_; }

PeerAwdl::~PeerAwdl() {
  platform_->disarm();
  for (int i = 0; i < 500 && platform_->running(); ++i) std::this_thread::sleep_for(detail_peer_awdl::kWatchEvery);
  platform_.reset();  // posts its last teardown, which the thread still runs
  work_.reset();
  boost::asio::post(io_, [this] { io_.stop(); });
  thread_.join();
}

Result<std::shared_ptr<ports::PlatformStream>> PeerAwdl::wait_for_link(std::chrono::milliseconds within) const {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (auto link = platform::platform_stream_slot().current()) return link;
    if (std::chrono::steady_clock::now() >= end) {
      return fail(ErrorKind::Transport, fmt::format("awdl: no peer link within {} ms", within.count()));
    }
    std::this_thread::sleep_for(detail_peer_awdl::kWatchEvery);
  }
}

AwdlLaneServer::AwdlLaneServer(std::shared_ptr<SafeRuntime> runtime, std::shared_ptr<awdl_mux::CoreAwdlBridge> bridge)
    : runtime_(std::move(runtime)), bridge_(std::move(bridge)) {
  thread_ = std::thread([this] {
    std::shared_ptr<ports::PlatformStream> served;
    while (!stop_) {
      auto link = platform::platform_stream_slot().current();
      if (link && link != served) {
        served = link;
        // A link that went again before its session opened is simply the
        // next one's to serve.
        (void)runtime_->block_on(bridge_->serve_awdl_lanes());
      }
      std::this_thread::sleep_for(detail_peer_awdl::kWatchEvery);
    }
  });
}

AwdlLaneServer::~AwdlLaneServer() {
  stop_ = true;
  thread_.join();
  bridge_->close_awdl_session();
}

}  // namespace qv::peer
