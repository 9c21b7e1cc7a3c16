#include "core/transports/awdl_mux/awdl_loopback.h"

#include "core/ports/transports/socket_endpoint.h"
#include "core/transports/awdl_mux/awdl_socket_internal.h"

namespace qv::awdl_mux {

namespace asio = boost::asio;

LoopbackLaneListener::LoopbackLaneListener(std::unique_ptr<State> s) : state_(std::move(s)) {}
// Defaulted here, where State is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
LoopbackLaneListener::~LoopbackLaneListener() = default;

Result<std::unique_ptr<LoopbackLaneListener>> bind_awdl_loopback_lane(asio::any_io_executor ex) {
  boost::system::error_code ec;
  asio::ip::tcp::acceptor a(ex);
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the
  // message.
  a.open(at.protocol(), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    return std::make_unique<LoopbackLaneListener>(std::make_unique<LoopbackLaneListener::State>(std::move(a)));
  }
  return fail(ErrorKind::Transport, "awdl: bind loopback lane: " + ec.message());
}

Result<ports::SocketAddr> awdl_loopback_lane_address(LoopbackLaneListener& listener) {
  boost::system::error_code ec;
  const auto ep = listener.state().acceptor.local_endpoint(ec);
  if (ec) return fail(ErrorKind::Transport, "awdl: loopback lane address: " + ec.message());
  return ports::socket_addr_of(ep);
}

}  // namespace qv::awdl_mux
