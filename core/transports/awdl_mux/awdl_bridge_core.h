// The core's AwdlBridge (core/platform/awdl/awdl_bridge.h) over the lane
// mux sessions of awdl_mux_session.h. It keeps at most one session: every
// open_awdl_bridge and serve_awdl_lanes replaces it, shutting the old one
// down (its dial tokens, listeners and lanes go with it). Dropping the bridge
// closes its session.
//
// The platform link is read from the slot the bridge was given (the
// process's by default) each time a session opens.
#pragma once

#include <memory>

#include "core/domain/named_mutex.h"
#include "core/platform/awdl/awdl_bridge.h"
#include "core/platform/awdl/platform_stream_slot.h"
#include "core/transports/awdl_mux/awdl_mux_session.h"

namespace qv::awdl_mux {

class CoreAwdlBridge final : public platform::AwdlBridge {
 public:
  // `local` are the core session's own listeners (127.0.0.1 with the LAN
  // control and data ports) that answering sessions connect lanes to.
  explicit CoreAwdlBridge(AwdlLocalListeners local, platform::PlatformStreamSlot& slot = platform::platform_stream_slot(),
                          AwdlSessionOptions options = {});
  ~CoreAwdlBridge() override;

  bool platform_link_present() const override;
  boost::asio::awaitable<Result<platform::AwdlDialable>> open_awdl_bridge() override;
  boost::asio::awaitable<Status> serve_awdl_lanes() override;
  void close_awdl_session() override;

  const AwdlLocalListeners& local_listeners() const { return local_; }
  // The current session, or null (tests).
  std::shared_ptr<AwdlMuxSession> current_session() const;

 private:
  Result<std::shared_ptr<ports::PlatformStream>> awdl_link_registered() const;
  void install_awdl_session(std::shared_ptr<AwdlMuxSession> session);

  const AwdlLocalListeners local_;
  platform::PlatformStreamSlot& slot_;
  const AwdlSessionOptions options_;
  NamedMutex<std::shared_ptr<AwdlMuxSession>> current_{"awdl mux session"};
};

// The bridge the core session registers: answering lanes go to 127.0.0.1 on
// the LAN control and data ports.
std::shared_ptr<CoreAwdlBridge> make_core_awdl_bridge(std::uint16_t control_port, std::uint16_t data_port);

}  // namespace qv::awdl_mux
