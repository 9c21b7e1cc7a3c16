// MuxAnchor: one control line over a mux link that follows whichever session
// its holder talks about. It starts on the link lane; the first message it
// sends for a session moves it onto that session's lane (opened with
// mux_route_sid), and a message of another session moves it again. Messages
// that name no session go out through whatever lane is current. It never
// moves back to the link lane, and a lane it leaves is let go (closed and
// retired when the anchor was its last holder); holders that still need a
// lane keep it through mux_anchor_handle.
//
// Thread-safe: a send and a receive may run at once; a receive waiting on the
// old lane resumes on the new one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/wires/mux/mux_link.h"

namespace qv::mux {

class MuxAnchor final : public ports::ControlTransport {
 public:
  // `link` must be live; the anchor starts on its link lane.
  explicit MuxAnchor(std::shared_ptr<MuxLink> link);

  // Moves to the message's session lane first (see above); a failed move
  // (mux_route_sid's errors) returns that error, sends nothing and stays put.
  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  // The next item of the current lane.
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;

  bool is_ble() const override { return link_->link_lane()->is_ble(); }
  bool is_sealed() const override { return link_->link_lane()->is_sealed(); }
  bool is_lan() const override { return link_->link_lane()->is_lan(); }
  std::optional<ports::SocketAddr> local_addr() const override { return link_->link_lane()->local_addr(); }
  bool is_direct() const override { return link_->link_lane()->is_direct(); }
  bool signals_close() const override { return link_->link_lane()->signals_close(); }
  // The current lane's session id; kNoLane while on the link lane.
  wire::LaneId lane_id() const override;
  boost::asio::awaitable<void> flush() override { return link_->link_lane()->flush(); }

  std::shared_ptr<MuxLane> current() const;

 private:
  std::shared_ptr<MuxLink> link_;
  mutable std::mutex mu_;
  std::shared_ptr<MuxLane> current_;
  std::atomic<std::uint64_t> moves_{0};
};

// A new reference to the anchor's current lane.
std::shared_ptr<MuxLane> mux_anchor_handle(const MuxAnchor& anchor);

}  // namespace qv::mux
