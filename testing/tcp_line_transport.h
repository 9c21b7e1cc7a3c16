// A control line over a TCP socket for tests: one JSON line per message, ended
// by "\n". Records every line it writes, and can write any raw line, so a test
// can replay, reflect or forge what the other end reads. Use from one
// io_context thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/ports/transports/control_transport.h"

namespace qv::testing {

class TcpLineTransport final : public ports::ControlTransport {
 public:
  // Lines go out at once, as the product's control lines do: a small answer
  // written in two parts would otherwise wait for the peer's delayed ack.
  explicit TcpLineTransport(boost::asio::ip::tcp::socket socket);

  // Writes `line` and a line break as they are.
  boost::asio::awaitable<Status> send_line(std::string line);
  const std::vector<std::string>& sent_lines() const { return sent_lines_; }
  void close();

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;

  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return true; }
  std::optional<ports::SocketAddr> local_addr() const override;
  std::optional<ports::SocketAddr> peer_addr() const override;
  bool is_direct() const override { return true; }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
  std::vector<std::string> sent_lines_;
};

// Two connected sockets on 127.0.0.1 with a port the system picks. Blocking;
// the io_context need not run. Empty sockets on failure.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_socket_pair(
    boost::asio::io_context& ctx, boost::system::error_code& ec);

}  // namespace qv::testing
