#include "testing/tcp_line_transport.h"

#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/ports/transports/socket_endpoint.h"
#include "core/wires/control/control_codec.h"

namespace qv::testing {

TcpLineTransport::TcpLineTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

boost::asio::awaitable<Status> TcpLineTransport::send_line(std::string line) {
  sent_lines_.push_back(line);
  line.push_back('\n');
  auto [ec, n] = co_await boost::asio::async_write(socket_, boost::asio::buffer(line),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(ErrorKind::Transport, "test line write: " + ec.message());
  co_return Status{};
}

void TcpLineTransport::close() {
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

boost::asio::awaitable<Status> TcpLineTransport::send(wires::ControlMessage msg) {
  auto line = wires::encode_control_line(msg);
  if (!line) co_return std::unexpected(line.error());
  co_return co_await send_line(std::move(*line));
}

boost::asio::awaitable<Result<wires::ControlMessage>> TcpLineTransport::recv() {
  auto [ec, n] = co_await boost::asio::async_read_until(socket_, boost::asio::dynamic_buffer(buffer_), '\n',
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Transport, "test line read: " + ec.message());
  const std::string line = buffer_.substr(0, n - 1);
  buffer_.erase(0, n);
  co_return wires::decode_control_line(line);
}

std::optional<ports::SocketAddr> TcpLineTransport::local_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ports::socket_addr_of(ep);
}

std::optional<ports::SocketAddr> TcpLineTransport::peer_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ports::socket_addr_of(ep);
}

std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_socket_pair(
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
