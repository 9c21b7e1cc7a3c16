#include "core/ports/transports/primed_control_transport.h"

#include <optional>
#include <utility>

#include "core/obs/fatal.h"

namespace qv::ports {

namespace asio = boost::asio;

PrimedControlTransport::PrimedControlTransport(std::shared_ptr<ControlTransport> inner,
                                               std::deque<wires::ControlMessage> primed)
    : inner_(std::move(inner)), primed_("primed control queue lock", std::move(primed)) {
  if (!inner_) fatal("primed control transport over nothing");
}

asio::awaitable<Status> PrimedControlTransport::send(wires::ControlMessage msg) {
  co_return co_await inner_->send(std::move(msg));
}

asio::awaitable<Result<wires::ControlMessage>> PrimedControlTransport::recv() {
  std::optional<wires::ControlMessage> queued = primed_.with([](std::deque<wires::ControlMessage>& q) {
    std::optional<wires::ControlMessage> front;
    if (!q.empty()) {
      front.emplace(std::move(q.front()));
      q.pop_front();
    }
    return front;
  });
  if (queued) co_return std::move(*queued);
  co_return co_await inner_->recv();
}

asio::awaitable<void> PrimedControlTransport::flush() { co_await inner_->flush(); }

}  // namespace qv::ports
