// The socket types behind the AWDL lane mux, for its own .cpp files.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/transports/awdl_mux/awdl_loopback.h"

namespace qv::awdl_mux {

struct LoopbackLaneListener::State {
  explicit State(boost::asio::ip::tcp::acceptor a) : acceptor(std::move(a)) {}
  boost::asio::ip::tcp::acceptor acceptor;
};

}  // namespace qv::awdl_mux
