#include "core/services/peer_wifi/state/link_liveness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/platform/net_bind/net_binder.h"

namespace qv::peer_wifi {

boost::asio::awaitable<PeerAnswer> ask_peer_on_link(const FormedLink& link, const WaitClock& clock,
                                                    std::uint64_t bound_ms) {
  namespace ip = boost::asio::ip;
  using namespace boost::asio::experimental::awaitable_operators;
  if (!link.peer_ip || !link.peer_port) co_return PeerAnswer::Silent;
  boost::system::error_code ec;
  ip::address address = ip::make_address(*link.peer_ip, ec);
  if (ec) co_return PeerAnswer::Silent;
  if (address.is_v6() && link.scope_id != 0) {
    ip::address_v6 v6 = address.to_v6();
    v6.scope_id(link.scope_id);
    address = v6;
  }
  const ip::tcp::endpoint peer(address, *link.peer_port);
  ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
  socket.open(peer.protocol(), ec);
  if (ec) co_return PeerAnswer::Silent;
  (void)platform::pin_socket(socket.native_handle(), platform::PinTarget::PeerGroup);
  const std::uint64_t deadline = clock.mono_ms() + bound_ms;
  auto won = co_await (socket.async_connect(peer, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                       clock.sleep_until(deadline));
  if (won.index() == 1) co_return PeerAnswer::Silent;
  const auto [connected] = std::get<0>(won);
  socket.close(ec);
  if (!connected) co_return PeerAnswer::Answered;
  co_return connected == boost::asio::error::connection_refused ? PeerAnswer::Refused : PeerAnswer::Silent;
}

boost::asio::awaitable<std::optional<std::string>> watch_peer_answers(std::function<boost::asio::awaitable<PeerAnswer>()> ask,
                                                                      const WaitClock& clock, PeerWifiTimeouts t,
                                                                      std::function<bool()> stopped,
                                                                      boost::asio::steady_timer& wake) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Asked at once: the peer has just formed the link, so a program that does
  // not answer now does not listen there at all (a device that only sends
  // may run none), and nothing can be told from its silence later.
  if (stopped() || co_await ask() != PeerAnswer::Answered) co_return std::nullopt;
  std::uint32_t silent = 0;
  for (;;) {
    if (stopped()) co_return std::nullopt;
    const std::uint64_t next = clock.mono_ms() + t.liveness_interval_ms;
    co_await (clock.sleep_until(next) || wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (stopped()) co_return std::nullopt;
    const PeerAnswer answer = co_await ask();
    if (stopped()) co_return std::nullopt;
    switch (answer) {
      case PeerAnswer::Answered: silent = 0; break;
      case PeerAnswer::Refused: co_return std::string("refused");
      case PeerAnswer::Silent:
        if (++silent >= std::max<std::uint32_t>(t.liveness_misses, 1)) co_return fmt::format("silent {} times", silent);
        break;
    }
  }
}

std::string peer_lost_reason(const std::string& why) {
  return fmt::format("the peer stopped answering on the group ({})", why);
}

}  // namespace qv::peer_wifi
