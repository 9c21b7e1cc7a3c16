// A control line over a TCP socket for tests: one JSON line per message, ended
// by "\n". Records every line it writes, and can write any raw line, so a test
// can replay, reflect or forge what the other end reads. Use from one
// io_context thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/ports/transports/control_transport.h"
#include "core/wires/control/control_codec.h"

namespace qv::testing {

class TcpLineTransport final : public ports::ControlTransport {
 public:
  // Lines go out at once, as the product's control lines do: a small answer
  // written in two parts would otherwise wait for the peer's delayed ack.
  explicit TcpLineTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }

  // Writes `line` and a line break as they are.
  boost::asio::awaitable<Status> send_line(std::string line) {
    sent_lines_.push_back(line);
    line.push_back('\n');
    auto [ec, n] = co_await boost::asio::async_write(socket_, boost::asio::buffer(line),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) co_return fail(ErrorKind::Transport, "test line write: " + ec.message());
    co_return Status{};
  }
  const std::vector<std::string>& sent_lines() const { return sent_lines_; }
  void close() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override {
    auto line = wires::encode_control_line(msg);
    if (!line) co_return std::unexpected(line.error());
    co_return co_await send_line(std::move(*line));
  }

  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override {
    auto [ec, n] = co_await boost::asio::async_read_until(socket_, boost::asio::dynamic_buffer(buffer_), '\n',
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Transport, "test line read: " + ec.message());
    const std::string line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    co_return wires::decode_control_line(line);
  }

  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return true; }
  std::optional<ports::SocketEndpoint> local_addr() const override { return endpoint(&Socket::local_endpoint); }
  std::optional<ports::SocketEndpoint> peer_addr() const override { return endpoint(&Socket::remote_endpoint); }
  bool is_direct() const override { return true; }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  std::optional<ports::SocketEndpoint> endpoint(ports::SocketEndpoint (Socket::*get)(boost::system::error_code&) const) const {
    boost::system::error_code ec;
    auto ep = (socket_.*get)(ec);
    if (ec) return std::nullopt;
    return ep;
  }

  Socket socket_;
  std::string buffer_;
  std::vector<std::string> sent_lines_;
};

// Two connected sockets on 127.0.0.1 with a port the system picks. Blocking;
// the io_context need not run. Empty sockets on failure.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_socket_pair(
    boost::asio::io_context& ctx, boost::system::error_code& ec) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acceptor(ctx);
  ip::tcp::socket client(ctx), server(ctx);
  const ip::tcp::endpoint any(ip::address_v4::loopback(), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  if (!ec) acceptor.listen(1, ec);
  ip::tcp::endpoint at;
  if (!ec) at = acceptor.local_endpoint(ec);
  if (!ec) client.connect(at, ec);
  if (!ec) acceptor.accept(server, ec);
  return {std::move(client), std::move(server)};
}

}  // namespace qv::testing
