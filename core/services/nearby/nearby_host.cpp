/*
 * Fallback answers for a host that overrides neither the LAN dial nor the two send starters: each
 * ignores its request and returns an error.
 */
#include "core/services/nearby/nearby_host.h"

#include "core/services/sessions/handles/send_registry.h"

namespace qv::nearby {

boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> NearbyHost::dial_lan_control(
    ports::SocketEndpoint addr) {
  // Runs only once awaited; the error text names the address without its port.
  co_return fail(ErrorKind::Transport, "no LAN dialer for " + addr.address().to_string());
}

Result<sessions::SendSessionHandle> NearbyHost::nearby_send_resume(NearbySendResume) {
  return fail(ErrorKind::Internal, "this host starts no sender sessions");
}

}  // namespace qv::nearby

namespace qv::nearby {

Result<sessions::SendSessionHandle> NearbyHost::nearby_send_open(NearbyPairedOpen) {
  // The request is dropped unread, so its group_release is not called here.
  return fail(ErrorKind::Internal, "this host starts no sender sessions");
}

}  // namespace qv::nearby
