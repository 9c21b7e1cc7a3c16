/*
 * Each end keeps its inbound queue, its sent list and its peer under one mutex. push queues an
 * item and publishes a running count, which wakes a waiting recv; send records the message and,
 * when a peer is linked, pushes it into that peer's queue.
 */
#include "testing/fake_control_transport.h"

namespace qv::testing {

void FakeControlTransport::push(Result<wires::ControlMessage> next) {
  std::uint64_t n;
  {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(next));
    n = ++pushed_;
  }
  arrivals_.publish(n);
}

std::vector<wires::ControlMessage> FakeControlTransport::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::size_t FakeControlTransport::flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

void FakeControlTransport::deliver_to(std::weak_ptr<FakeControlTransport> peer) {
  std::lock_guard lock(mu_);
  peer_ = std::move(peer);
}

boost::asio::awaitable<Status> FakeControlTransport::send(wires::ControlMessage msg) {
  std::shared_ptr<FakeControlTransport> peer;
  {
    std::lock_guard lock(mu_);
    sent_.push_back(msg);
    peer = peer_.lock();
  }
  // Runs after the lock is released, since push takes the peer's mutex: two ends sending at once
  // would otherwise each hold their own and wait for the other's.
  if (peer) peer->push(std::move(msg));
  co_return Status{};
}

std::pair<std::shared_ptr<FakeControlTransport>, std::shared_ptr<FakeControlTransport>> fake_line_pair(
    FakeTransportFlags flags) {
  auto a = std::make_shared<FakeControlTransport>(flags);
  auto b = std::make_shared<FakeControlTransport>(flags);
  a->deliver_to(b);
  b->deliver_to(a);
  return {a, b};
}

boost::asio::awaitable<Result<wires::ControlMessage>> FakeControlTransport::recv() {
  for (;;) {
    // Subscribed before the queue is checked, so that a push landing between the check and the
    // wait still counts as a change.
    auto sub = arrivals_.subscribe();
    {
      std::lock_guard lock(mu_);
      if (!inbound_.empty()) {
        Result<wires::ControlMessage> next = std::move(inbound_.front());
        inbound_.pop_front();
        co_return next;
      }
    }
    if (co_await sub.changed() != platform::WatchWake::Changed) co_return fail(ErrorKind::Cancelled);
  }
}

boost::asio::awaitable<void> FakeControlTransport::flush() {
  std::lock_guard lock(mu_);
  ++flushes_;
  co_return;
}

}  // namespace qv::testing
