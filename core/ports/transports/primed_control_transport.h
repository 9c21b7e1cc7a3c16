// PrimedControlTransport: a transport whose first messages were already read
// from it (by a line loop deciding whom to hand the line to). It returns those
// messages first, oldest first, then reads on from the inner transport; every
// other operation goes to the inner transport, except that the peer's address
// is not reported.
//
// Thread-safe. Concurrent receives each take a different queued message; the
// queue's lock is held only to take one, never across an await.
#pragma once

#include <deque>
#include <memory>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/control_transport.h"

namespace qv::ports {

class PrimedControlTransport final : public ControlTransport {
 public:
  // `inner` must not be null; `primed` are the messages already read from it.
  PrimedControlTransport(std::shared_ptr<ControlTransport> inner, std::deque<wires::ControlMessage> primed);

  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;
  bool is_ble() const override { return inner_->is_ble(); }
  bool is_sealed() const override { return inner_->is_sealed(); }
  bool is_lan() const override { return inner_->is_lan(); }
  std::optional<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  bool is_direct() const override { return inner_->is_direct(); }
  wire::LaneId lane_id() const override { return inner_->lane_id(); }
  bool peer_heard_off_lan() const override { return inner_->peer_heard_off_lan(); }
  void probe_silent_peer(bool probing) override { inner_->probe_silent_peer(probing); }
  boost::asio::awaitable<void> flush() override;

 private:
  std::shared_ptr<ControlTransport> inner_;
  NamedMutex<std::deque<wires::ControlMessage>> primed_;
};

}  // namespace qv::ports
