// The socket inside a DialedStream, for the LAN code that layers TLS on it.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "core/transports/lan/control_net.h"

namespace qv::lan {

struct DialedStream::State {
  boost::asio::ip::tcp::socket sock;
  std::optional<int> pin;  // the pin record
};

inline std::unique_ptr<DialedStream> make_dialed_stream(boost::asio::ip::tcp::socket sock, std::optional<int> pin) {
  return std::make_unique<DialedStream>(std::make_unique<DialedStream::State>(DialedStream::State{std::move(sock), pin}));
}

// An I/O failure of the socket layer in the stream's terms.
ports::IoError io_error_of(const boost::system::error_code& ec);

}  // namespace qv::lan
