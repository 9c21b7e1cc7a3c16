// AwdlMuxSession: the lanes of one AWDL platform link. Each lane is one
// loopback TCP connection carried as AWDL lane frames
// (awdl_lane_frame_format.h).
//
// - A dialing session (the sender's side) accepts loopback connections on the
//   listeners it was armed with; one that presents the dial token within the
//   bound becomes a lane, announced to the peer by an open frame.
// - An answering session (the receiver's side) connects every lane the peer
//   opens to its own listener of that kind: the LAN control line or the LAN
//   data server, which check the connection as any LAN peer's.
//
// One pump per session reads the link; each lane has a reader (loopback to
// link, 16 KiB per data frame) and a writer (a 32-chunk queue to loopback).
// The pump waits for room in a lane's queue, so a lane that does not drain
// holds up the others: the frames carry no per-lane credit. A malformed frame
// shuts the whole session down. Log target qv::wire::awdl.
//
// Thread-safe; its tasks run on the executor it was opened on, which must run
// one handler at a time (a runtime worker, a test's io_context).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/platform/peer_wifi/awdl_dial_tokens.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/platform_stream.h"
#include "core/transports/awdl_mux/awdl_lane_frame_format.h"
#include "core/transports/awdl_mux/awdl_loopback.h"
#include "core/transports/awdl_mux/awdl_timeouts.h"

namespace qv::awdl_mux {

inline constexpr char kAwdlLogTarget[] = "qv::wire::awdl";

// Where an answering session connects inbound lanes.
struct AwdlLocalListeners {
  ports::SocketAddr control;
  ports::SocketAddr data;
};

struct AwdlSessionOptions {
  const WaitClock* clock = &system_wait_clock();
  AwdlTimeouts timeouts;
  // The id the dialing side tries first (later ones count up, skipping 0 and
  // ids in use).
  std::uint16_t first_lane_id = 1;
};

// The dialing side's next lane id: `next` counts up and wraps, but 0 (no
// lane) and ids `in_use` are skipped, so a live lane is never replaced.
// Precondition: some id is free.
template <class InUse>
std::uint16_t take_free_lane_id(std::uint16_t& next, InUse in_use) {
  for (;;) {
    const std::uint16_t id = next++;
    if (id != 0 && !in_use(id)) return id;
  }
}

class AwdlMuxSession : public std::enable_shared_from_this<AwdlMuxSession> {
 public:
  struct Impl;

  // awdl_session_open: starts the pump on `ex`. Without `local` the session
  // dials (opens lanes); with it, it answers.
  static std::shared_ptr<AwdlMuxSession> open(boost::asio::any_io_executor ex, std::shared_ptr<ports::PlatformStream> link,
                                              std::optional<AwdlLocalListeners> local, AwdlSessionOptions options = {});
  explicit AwdlMuxSession(std::unique_ptr<Impl> impl);
  ~AwdlMuxSession();

  // arm_awdl_mux: registers the listener's address with `token` in the
  // dial-token registry (until shutdown) and starts accepting on it.
  void arm(std::unique_ptr<LoopbackLaneListener> listener, LaneEndpointKind kind, const platform::AwdlDialToken& token);

  // Ends the session: forgets its dial tokens, drops every lane, aborts every
  // task (closing their connections). A second call does nothing.
  void shutdown();
  bool is_shut_down() const;
  bool is_dialing() const;
  std::size_t lane_count() const;
  const std::shared_ptr<ports::PlatformStream>& link() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::awdl_mux
