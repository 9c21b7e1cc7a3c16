// The loopback listeners of a dialing AWDL bridge: TCP on 127.0.0.1 with a
// port the system picks.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/socket_addr.h"

namespace qv::awdl_mux {

class LoopbackLaneListener {
 public:
  struct State;  // the acceptor (awdl_socket_internal.h)
  explicit LoopbackLaneListener(std::unique_ptr<State> s);
  ~LoopbackLaneListener();
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Transport "awdl: bind loopback lane: {}" (the system's text).
Result<std::unique_ptr<LoopbackLaneListener>> bind_awdl_loopback_lane(boost::asio::any_io_executor ex);
// Transport "awdl: loopback lane address: {}".
Result<ports::SocketAddr> awdl_loopback_lane_address(LoopbackLaneListener& listener);

}  // namespace qv::awdl_mux
