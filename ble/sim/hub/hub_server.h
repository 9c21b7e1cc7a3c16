// The BLE hub: one process owns a simulated medium and every program joined
// to it over a Unix stream socket is one GATT-level station on it. The hub
// turns each program's messages into that station's operations and each of
// the station's events into a message back. A program that disconnects, or
// sends a message over the bound or of another version, or leaves more of the
// hub's messages unread than its queue bound, is closed alone: its links end
// on the other side at once and its advert vanishes.
//
// Runs on one executor (a strand per program); thread-safe to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "ble/sim/sim_medium.h"
#include "core/domain/error.h"
#include "core/platform/wait_clock.h"

namespace qv::ble::hub {

// How often an advertiser's advert reaches each scanner, as a radio repeats
// it: a device that goes on advertising stays freshly seen however long ago
// it was first heard.
inline constexpr std::uint64_t kHubAdvertIntervalMs = 1'000;
// Bytes of messages one program may leave unread before it is closed.
inline constexpr std::size_t kHubProgramQueueBound = std::size_t{4} << 20;

struct HubConfig {
  sim::SimMediumConfig medium{.sighting_interval_ms = kHubAdvertIntervalMs};
  // A program whose unread messages would pass this is closed alone, so one
  // that floods the hub or never reads costs the others nothing.
  std::size_t program_queue_bound = kHubProgramQueueBound;
};

class HubServer : public std::enable_shared_from_this<HubServer> {
 public:
  // Listens on `socket` (a stale socket file there is replaced). `clock`
  // must outlive the server.
  static Result<std::shared_ptr<HubServer>> start(boost::asio::any_io_executor executor,
                                                  const std::filesystem::path& socket, const WaitClock& clock,
                                                  HubConfig config = {});
  ~HubServer();
  // Stops accepting and closes every program.
  void stop();
  // Programs joined now (after their hello).
  std::size_t joined() const;

  struct Impl;

 private:
  explicit HubServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::ble::hub
