// A transport provider for tests of the receive side's WebRTC answer: every
// offer is answered (or refused with `refuse`) without a peer connection, and
// the answered connections' closes are counted.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/transports/transport_provider.h"

namespace qv::nearby::testing_support {

struct ScriptedWebrtcAnswers final : transports::TransportProvider {
  struct Handle final : transports::WebrtcReceiverHandle {
    int* closes;
    explicit Handle(int* c) : closes(c) {}
    boost::asio::awaitable<void> close() override {
      ++*closes;
      co_return;
    }
    std::uint64_t per_block() const override { return 0; }
    std::uint64_t stream_arms() const override { return 0; }
  };
  std::optional<QvError> refuse;
  int answers = 0;
  int closes = 0;
  std::shared_ptr<transports::WebrtcRecvHandler> handler;  // the last one given
  boost::asio::awaitable<Result<std::shared_ptr<transports::WebrtcReceiverHandle>>> open_webrtc_receiver(
      std::shared_ptr<ports::ControlTransport>, ports::SessionId,
      std::shared_ptr<transports::WebrtcRecvHandler> h) override {
    ++answers;
    handler = std::move(h);
    if (refuse) co_return std::unexpected(*refuse);
    co_return std::make_shared<Handle>(&closes);
  }
};

}  // namespace qv::nearby::testing_support
