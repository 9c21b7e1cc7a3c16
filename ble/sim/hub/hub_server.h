// The BLE hub: one process owns a simulated medium and every program joined
// to it over a Unix stream socket is one GATT-level station on it. The hub
// turns each program's messages into that station's operations and each of
// the station's events into a message back. A program that disconnects, or
// sends a message over the bound or of another version, is closed alone: its
// links end on the other side at once and its advert vanishes.
//
// Runs on one executor (a strand per program); thread-safe to stop.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "ble/sim/sim_medium.h"
#include "core/domain/error.h"
#include "core/platform/wait_clock.h"

namespace qv::ble::hub {

class HubServer : public std::enable_shared_from_this<HubServer> {
 public:
  // Listens on `socket` (a stale socket file there is replaced). `clock`
  // must outlive the server.
  static Result<std::shared_ptr<HubServer>> start(boost::asio::any_io_executor executor,
                                                  const std::filesystem::path& socket, const WaitClock& clock,
                                                  sim::SimMediumConfig config = {});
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
