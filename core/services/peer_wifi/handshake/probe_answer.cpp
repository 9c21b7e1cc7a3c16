/*
 * Turns a formed link into a proven connection by dialling the peer and running the probe
 * handshake, both raced against one deadline. dial_and_prove does the work and passes errors
 * through unchanged; probe_answer runs the race and turns a bad address, a timeout or a failed
 * probe into NotConfirmed with the dialled address.
 */
#include "core/services/peer_wifi/handshake/probe_answer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/ports/transports/socket_endpoint.h"

namespace qv::peer_wifi {
namespace detail_probe_answer {

boost::asio::awaitable<Result<nearby::ProbeConnection>> dial_and_prove(ports::SocketEndpoint ep,
                                                                       const nearby::ProbeContext& probe) {
  auto conn = co_await probe.dial(ep);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  if (auto proved = co_await probe.handshake(**conn); !proved) co_return std::unexpected(std::move(proved.error()));
  co_return std::move(*conn);
}

}  // namespace detail_probe_answer

boost::asio::awaitable<WifiResult<ProbedLink>> probe_answer(ports::SocketAddr dial, ports::SocketAddr to_return,
                                                            const nearby::ProbeContext& probe,
                                                            const PeerWifiTimeouts& timeouts) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string dialled = dial.to_string();
  auto ep = ports::socket_endpoint_of(dial);
  if (!ep) co_return std::unexpected(PeerWifiError::not_confirmed(dialled, "not an IP address"));
  // One absolute deadline covers dial and handshake together, so a slow dial leaves less time for
  // the handshake.
  const std::uint64_t deadline = probe.clock->mono_ms() + timeouts.probe_ms;
  // The first side to finish cancels the other. dial_and_prove returns failures as values, so a
  // refused dial ends the race at once as index 0.
  auto won = co_await (detail_probe_answer::dial_and_prove(*ep, probe) || probe.clock->sleep_until(deadline));
  if (won.index() == 1) {
    co_return std::unexpected(
        PeerWifiError::not_confirmed(dialled, fmt::format("no probe answer within {}s", timeouts.probe_ms / 1000)));
  }
  auto conn = std::get<0>(std::move(won));
  if (!conn) co_return std::unexpected(PeerWifiError::not_confirmed(dialled, format_qv_error(conn.error())));
  co_return ProbedLink{std::move(to_return), std::move(*conn)};
}

}  // namespace qv::peer_wifi
