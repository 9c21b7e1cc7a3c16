/*
 * Sends pick the lane and receives follow it: both read the current lane under one mutex and wait
 * only after releasing it, and a move counter tells a waiting receive to look again.
 */
#include "core/wires/mux/mux_anchor.h"

namespace qv::mux {

MuxAnchor::MuxAnchor(std::shared_ptr<MuxLink> link) : link_(std::move(link)), current_(link_->link_lane()) {}

std::shared_ptr<MuxLane> MuxAnchor::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

wire::LaneId MuxAnchor::lane_id() const { return current()->lane_id(); }

boost::asio::awaitable<Status> MuxAnchor::send(wires::ControlMessage msg) {
  const MuxItem key = mux_item_of(msg);
  std::shared_ptr<MuxLane> lane;
  std::shared_ptr<MuxLane> left;
  {
    std::lock_guard lock(mu_);
    if (key.link_route || current_->item() == key) {
      lane = current_;
    } else {
      // The old lane still holds its slot here, so a move needs a free one: with four session
      // lanes open it fails at the cap.
      Result<std::shared_ptr<MuxLane>> opened = mux_route_sid(*link_, key.sid);
      if (!opened) co_return fail(std::move(opened.error()));
      left = std::exchange(current_, std::move(*opened));
      lane = current_;
      moves_.fetch_add(1);
    }
  }
  if (left) {
    left->kick();  // a receive waiting on it moves to the new lane
    left.reset();
  }
  co_return co_await lane->send(std::move(msg));
}

boost::asio::awaitable<Result<wires::ControlMessage>> MuxAnchor::recv() {
  for (;;) {
    // Scoped to one turn of the loop, so a woken receive lets go of the old lane before it waits
    // on the new one.
    std::shared_ptr<MuxLane> lane;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      lane = current_;
      // Read under the same lock as the lane, so a later move shows as a changed count.
      seen = moves_.load();
    }
    std::optional<Result<wires::ControlMessage>> got = co_await lane->recv_unless_moved(moves_, seen);
    if (got) co_return std::move(*got);
  }
}

std::shared_ptr<MuxLane> mux_anchor_handle(const MuxAnchor& anchor) { return anchor.current(); }

}  // namespace qv::mux
