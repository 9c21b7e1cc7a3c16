#include "core/ports/transports/negotiation_tap.h"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qv::ports {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::unexpected<QvError> abandoned() { return fail(ErrorKind::Transport, "webrtc re-answer abandoned"); }

}  // namespace

NegotiationTap::NegotiationTap(std::string session_id) : session_id_(std::move(session_id)) {}

void NegotiationTap::set_carrier(std::shared_ptr<ControlTransport> carrier) {
  carrier_.with([&](std::shared_ptr<ControlTransport>& slot) { slot = std::move(carrier); });
}

std::shared_ptr<ControlTransport> NegotiationTap::carrier() const {
  return carrier_.with([](const std::shared_ptr<ControlTransport>& slot) { return slot; });
}

void NegotiationTap::maybe_record(const wires::Cancel& c) {
  if (c.session_id != session_id_) return;
  std::lock_guard lock(record_mu_);
  if (cancel_.get()) return;
  cancel_.publish(TapCancel{c.session_id, c.reason});
}

asio::awaitable<Status> NegotiationTap::send(wires::ControlMessage msg) {
  if (cancel_.get()) co_return abandoned();
  const std::shared_ptr<ControlTransport> carrier = this->carrier();
  if (!carrier) co_return abandoned();
  co_return co_await carrier->send(std::move(msg));
}

asio::awaitable<Result<wires::ControlMessage>> NegotiationTap::recv() {
  const std::shared_ptr<ControlTransport> carrier = this->carrier();
  if (!carrier) co_return abandoned();
  // Subscribe before looking, so a cancel recorded in between still wakes us.
  auto sub = cancel_.subscribe();
  if (cancel_.get()) co_return abandoned();

  // The loser is cancelled, and both have finished when this resumes.
  auto first = co_await (sub.changed() || carrier->recv());
  if (const auto* wake = std::get_if<0>(&first)) {
    if (*wake == platform::WatchWake::Cancelled) co_return fail(ErrorKind::Cancelled);
    co_return abandoned();
  }
  // A cancel recorded while the message arrived takes precedence over it.
  if (sub.has_changed()) co_return abandoned();
  Result<wires::ControlMessage> got = std::move(std::get<1>(first));
  if (got) {
    if (const auto* c = std::get_if<wires::Cancel>(&*got)) maybe_record(*c);
  }
  co_return got;
}

bool NegotiationTap::is_ble() const {
  const auto c = carrier();
  return c ? c->is_ble() : false;
}

bool NegotiationTap::is_sealed() const {
  const auto c = carrier();
  return c ? c->is_sealed() : false;
}

bool NegotiationTap::is_lan() const {
  const auto c = carrier();
  return c ? c->is_lan() : false;
}

std::optional<SocketAddr> NegotiationTap::local_addr() const {
  const auto c = carrier();
  return c ? c->local_addr() : std::nullopt;
}

bool NegotiationTap::is_direct() const {
  const auto c = carrier();
  return c ? c->is_direct() : true;
}

wire::LaneId NegotiationTap::lane_id() const {
  const auto c = carrier();
  return c ? c->lane_id() : wire::kNoLane;
}

}  // namespace qv::ports
