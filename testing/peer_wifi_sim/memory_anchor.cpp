/*
 * Joins two ends through two shared queues, each end's outgoing queue being the other's incoming
 * one. A send or a close changes a queue under its lock and then bumps its arrivals counter, which
 * wakes a waiting receive.
 */
#include "testing/peer_wifi_sim/memory_anchor.h"

namespace qv::testing {

// Closes both directions, so the peer's sends fail as well as its receives.
void MemoryAnchorEnd::close() {
  for (auto* q : {in_.get(), out_.get()}) {
    {
      std::lock_guard lock(q->mu);
      q->closed = true;
    }
    q->arrivals.publish(q->arrivals.get() + 1);
  }
}

std::vector<wires::ControlMessage> MemoryAnchorEnd::sent() const {
  std::lock_guard lock(sent_mu_);
  return sent_;
}

boost::asio::awaitable<Status> MemoryAnchorEnd::send(wires::ControlMessage msg) {
  {
    // Recorded before the closed check, so sent() also lists a message whose send failed.
    std::lock_guard lock(sent_mu_);
    sent_.push_back(msg);
  }
  {
    std::lock_guard lock(out_->mu);
    if (out_->closed) co_return fail(ErrorKind::Transport, "anchor closed");
    out_->items.push_back(std::move(msg));
  }
  out_->arrivals.publish(out_->arrivals.get() + 1);
  co_return Status{};
}

boost::asio::awaitable<Result<wires::ControlMessage>> MemoryAnchorEnd::recv() {
  for (;;) {
    // Subscribed before the queue is looked at, so an arrival between the look and the wait is not
    // missed.
    auto sub = in_->arrivals.subscribe();
    {
      std::lock_guard lock(in_->mu);
      if (!in_->items.empty()) {
        auto msg = std::move(in_->items.front());
        in_->items.pop_front();
        co_return msg;
      }
      // Looked at only when the queue is empty: messages sent before the close are still
      // delivered.
      if (in_->closed) co_return fail(ErrorKind::Transport, "anchor closed");
    }
    if (co_await sub.changed() == platform::WatchWake::Cancelled) co_return fail(ErrorKind::Cancelled);
  }
}

std::pair<std::shared_ptr<MemoryAnchorEnd>, std::shared_ptr<MemoryAnchorEnd>> memory_anchor_pair(bool sealed) {
  auto a_to_b = std::make_shared<MemoryAnchorEnd::Queue>();
  auto b_to_a = std::make_shared<MemoryAnchorEnd::Queue>();
  return {std::make_shared<MemoryAnchorEnd>(b_to_a, a_to_b, sealed), std::make_shared<MemoryAnchorEnd>(a_to_b, b_to_a, sealed)};
}

}  // namespace qv::testing
