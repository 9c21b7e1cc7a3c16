/*
 * Builds two callables that turn an admitted line into a running nearby receive, one for a
 * candidates exchange and one for a session hello. Each callable keeps the host alive and holds
 * the admission weakly, and hands both to a coroutine that gathers the inputs and awaits the
 * receive to its end. The resulting Status goes back to whoever awaits the route.
 */
#include "core/session/nearby_host/nearby_receive_route.h"

#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/receive/nearby_recv_session.h"

namespace qv::nearby {
namespace detail_nearby_receive_route {

boost::asio::awaitable<Status> candidates(std::optional<wires::SealSaltAdv> lead, wires::Candidates exchange,
                                          std::shared_ptr<ports::ControlTransport> line, std::shared_ptr<NearbyHost> host,
                                          std::weak_ptr<sessions::AdmissionContext> admission, NearbyRecvBounds bounds) {
  NearbyRecvInputs in;
  in.session_id = exchange.session_id;
  // A LAN line names nobody: its opening advert, MAC'd under a pairing key,
  // is what tells this device who dialled.
  if (lead) in.peer = host->identify_lan_dialer(*lead, line->peer_addr()).value_or("");
  // Moved only now because identify_lan_dialer above still reads the advert; the same order holds
  // for host and line below.
  in.seal_salt = std::move(lead);
  in.wifi_env = host->peer_wifi_env();
  in.host = std::move(host);
  in.control = std::move(line);
  in.anchor = AnchorRung::Lan;
  // Locked when the coroutine runs, not when the route was built. A live receiver is then held for
  // the whole receive, and one already gone gives null.
  in.receiver = admission.lock();
  in.bounds = bounds;
  co_return co_await run_nearby_recv_driver(std::move(in));
}

boost::asio::awaitable<Status> certless(wires::SessionHello hello, std::optional<wires::SealSaltAdv> lead,
                                        std::shared_ptr<ports::ControlTransport> line, std::shared_ptr<NearbyHost> host,
                                        std::weak_ptr<sessions::AdmissionContext> admission) {
  co_return co_await recv_session(std::move(hello), std::move(lead), std::move(host), admission.lock(), std::move(line));
}

}  // namespace detail_nearby_receive_route

std::function<boost::asio::awaitable<Status>(std::optional<wires::SealSaltAdv>, wires::Candidates,
                                             std::shared_ptr<ports::ControlTransport>)>
nearby_candidates_route(std::shared_ptr<NearbyHost> host, std::weak_ptr<sessions::AdmissionContext> admission,
                        NearbyRecvBounds bounds) {
  // The coroutine takes its arguments by value, so it doesn't depend on this lambda's captures
  // once started. host and admission are copied, not moved, on each call, which lets one route
  // serve many lines.
  return [host = std::move(host), admission = std::move(admission), bounds](
             std::optional<wires::SealSaltAdv> lead, wires::Candidates exchange,
             std::shared_ptr<ports::ControlTransport> line) {
    return detail_nearby_receive_route::candidates(std::move(lead), std::move(exchange), std::move(line), host, admission,
                                                   bounds);
  };
}

std::function<boost::asio::awaitable<Status>(wires::SessionHello, std::optional<wires::SealSaltAdv>,
                                             std::shared_ptr<ports::ControlTransport>)>
certless_hello_route(std::shared_ptr<NearbyHost> host, std::weak_ptr<sessions::AdmissionContext> admission) {
  return [host = std::move(host), admission = std::move(admission)](
             wires::SessionHello hello, std::optional<wires::SealSaltAdv> lead, std::shared_ptr<ports::ControlTransport> line) {
    return detail_nearby_receive_route::certless(std::move(hello), std::move(lead), std::move(line), host, admission);
  };
}

}  // namespace qv::nearby
