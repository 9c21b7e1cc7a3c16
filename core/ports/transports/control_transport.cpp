#include "core/ports/transports/control_transport.h"

#include <utility>

#include "core/obs/fatal.h"

namespace qv::ports {

namespace asio = boost::asio;

asio::awaitable<void> ControlTransport::flush() { co_return; }

namespace {

// Awaitables start only when awaited; taking the reference as a coroutine
// parameter copies it into the frame at the call, so the referenced transport
// outlives the operation even when the wrapper is dropped before it runs.
asio::awaitable<Status> send_via(std::shared_ptr<ControlTransport> t, wires::ControlMessage msg) {
  co_return co_await t->send(std::move(msg));
}

asio::awaitable<Result<wires::ControlMessage>> recv_via(std::shared_ptr<ControlTransport> t) {
  co_return co_await t->recv();
}

asio::awaitable<void> flush_via(std::shared_ptr<ControlTransport> t) { co_await t->flush(); }

}  // namespace

SharedControlTransport::SharedControlTransport(std::shared_ptr<ControlTransport> inner) : inner_(std::move(inner)) {
  if (!inner_) fatal("shared control transport over nothing");
}

asio::awaitable<Status> SharedControlTransport::send(wires::ControlMessage msg) {
  return send_via(inner_, std::move(msg));
}

asio::awaitable<Result<wires::ControlMessage>> SharedControlTransport::recv() { return recv_via(inner_); }

asio::awaitable<void> SharedControlTransport::flush() { return flush_via(inner_); }

}  // namespace qv::ports
