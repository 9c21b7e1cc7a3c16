// RelayTransport: the control line to one peer device through the signalling
// server. Each line goes out in chunks (relay_line.h) as `send` frames to the
// peer's device id; the peer's `deliver` frames come in through this
// transport's subscription on the client and are put back together.
//
// `from` on a deliver is only the server's word for who sent it: a line read
// here proves nothing about its sender; the protocol on top proves the peer
// by its keys.
//
// One line's chunks go out under the send lock, so lines never interleave;
// one receive at a time consumes deliveries. Dropping the transport removes
// its subscription unless a newer one for the same peer replaced it.
#pragma once

#include <memory>
#include <string>

#include "core/platform/runtime/async_mutex.h"
#include "core/ports/transports/control_transport.h"
#include "core/wires/server_signal/relay_line.h"
#include "core/wires/server_signal/signal_client.h"

namespace qv::wires {

class RelayTransport final : public ports::ControlTransport {
 public:
  // Subscribes to deliveries from `peer` on `client`, replacing an older
  // subscription for that peer (whose receives then fail "signal wire closed").
  RelayTransport(std::shared_ptr<SignalClient> client, std::string peer);
  ~RelayTransport() override;
  RelayTransport(const RelayTransport&) = delete;
  RelayTransport& operator=(const RelayTransport&) = delete;

  // The line in chunks; the first failing chunk's error ends it. A line over
  // the largest a receiver takes is refused before its first chunk.
  boost::asio::awaitable<Status> send(ControlMessage msg) override;
  // The next line from the peer. Transport "signal: peer offline" when the
  // server could not reach it, "signal wire closed" once the subscription
  // ended; lines of a kind this build does not know are skipped.
  boost::asio::awaitable<Result<ControlMessage>> recv() override;

  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return false; }

  const std::string& peer() const { return peer_; }
  std::uint64_t generation() const { return subscription_.generation; }

 private:
  std::shared_ptr<SignalClient> client_;
  std::string peer_;
  SignalClient::PeerSubscription subscription_;
  AsyncMutex send_lock_;
  AsyncMutex recv_lock_;
  RelayLineAssembler assembler_;  // guarded by recv_lock_
};

}  // namespace qv::wires
