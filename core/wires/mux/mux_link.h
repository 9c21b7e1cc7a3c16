// A mux link: many sessions' control lines over one carrier control line
// (the server's relayed line, a BLE connection, a LAN line). Nothing of the
// mux is written to the carrier: each end sorts every inbound message by the
// session it names (mux_item.h) into a lane, and a lane is itself a
// ControlTransport that session code uses as its own line.
//
//   auto link = open_mux_link(ex, carrier);            // starts the reader
//   auto lane = mux_route_sid(*link, sid);             // a local session lane
//   co_await (*lane)->send(hello);
//   auto peer_lane = co_await mux_link_wait(*link);    // a lane the peer opened
//
// Lanes: at most 4 session lanes, each with a queue of 256 inbound items that
// the reader fills without waiting (a lane that falls 256 behind is closed,
// the link kept); closed ids are retired (the last 11) so late lines of a
// closed session are dropped. Carrier errors: Protocol errors go to the link
// lane as items; Transport "signal: peer offline" is copied into every lane;
// any other error ends the link, every lane first delivers what it holds and
// then fails with that error. Log target qv::wire::mux.
//
// Thread-safe. The table lock is never held across an await or a log call.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/runtime/bounded_async_queue.h"
#include "core/ports/transports/control_transport.h"
#include "core/wires/mux/mux_item.h"

namespace qv::mux {

struct MuxLinkState;

// One lane of a link. Dropping the last holder closes it: it leaves the
// table, a session id is retired, and what was queued is discarded.
class MuxLane final : public ports::ControlTransport {
 public:
  using Queue = BoundedAsyncQueue<Result<wires::ControlMessage>>;
  MuxLane(std::shared_ptr<MuxLinkState> link, std::shared_ptr<Queue> queue, MuxItem item);
  ~MuxLane() override;

  // Sends `msg` on the carrier unchanged. Fails with the link's end reason
  // after it ended, with Transport "mux lane closed" when this lane left the
  // table, else with the carrier's result.
  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  // The next item: a message, or an error item (Protocol lines, "signal: peer
  // offline"). Once the lane is closed and drained: the link's end reason, or
  // Transport "mux lane closed". Cancelled when the caller is cancelled.
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;

  bool is_ble() const override;
  bool is_sealed() const override;
  bool is_lan() const override;
  std::optional<ports::SocketAddr> local_addr() const override;
  bool is_direct() const override;
  bool signals_close() const override;
  // The session id; kNoLane for the link lane.
  wire::LaneId lane_id() const override { return item_.link_route ? wire::kNoLane : item_.sid; }
  boost::asio::awaitable<void> flush() override;

  const MuxItem& item() const { return item_; }
  const std::shared_ptr<MuxLinkState>& link_state() const { return link_; }

  // For anchors: recv, but none once `generation` differs from `seen` and
  // kick() woke the wait (the anchor moved to another lane).
  boost::asio::awaitable<std::optional<Result<wires::ControlMessage>>> recv_unless_moved(
      const std::atomic<std::uint64_t>& generation, std::uint64_t seen);
  void kick();

 private:
  std::shared_ptr<MuxLinkState> link_;
  std::shared_ptr<Queue> queue_;
  MuxItem item_;
};

// What open_mux_link returns; share it among the link's users.
class MuxLink {
 public:
  MuxLink(std::shared_ptr<MuxLinkState> state, std::shared_ptr<MuxLane> link_lane,
          std::shared_ptr<BoundedAsyncQueue<std::shared_ptr<MuxLane>>> acceptor);
  ~MuxLink();
  MuxLink(const MuxLink&) = delete;
  MuxLink& operator=(const MuxLink&) = delete;

  // The lane for traffic that names no session.
  const std::shared_ptr<MuxLane>& link_lane() const { return link_lane_; }
  const std::shared_ptr<MuxLinkState>& state() const { return state_; }
  BoundedAsyncQueue<std::shared_ptr<MuxLane>>& acceptor() const { return *acceptor_; }

 private:
  std::shared_ptr<MuxLinkState> state_;
  std::shared_ptr<MuxLane> link_lane_;
  std::shared_ptr<BoundedAsyncQueue<std::shared_ptr<MuxLane>>> acceptor_;
};

// Starts the link's reader on `ex` (the core's runtime) and returns the link.
// Sends nothing. Never fails. `carrier` must not be null.
std::shared_ptr<MuxLink> open_mux_link(boost::asio::any_io_executor ex, std::shared_ptr<ports::ControlTransport> carrier);

// The next lane the peer opened (by sending a first line of a new session);
// none once the link ended and no offered lane is left.
boost::asio::awaitable<std::shared_ptr<MuxLane>> mux_link_wait(const MuxLink& link);

// Why the link ended (the carrier's error, or end_mux_link's); none while it runs.
std::optional<QvError> mux_link_end_reason(const MuxLink& link);

// Opens a local session lane for `sid`. Fails with the link's end reason
// after it ended; Transport "mux: sid is already routed or retired on this
// link" for a zero, routed or retired id; Transport "mux: session lane cap
// reached" with 4 session lanes open.
Result<std::shared_ptr<MuxLane>> mux_route_sid(const MuxLink& link, const wire::LaneId& sid);

// A link whose carrier keeps a reader of its own (the BLE post-pairing
// listener): no reader task is started, and the carrier's reader hands each
// message to feed_mux_link. Only the lanes this side routed, and the peer
// lanes `open_peer_lane` agrees to, take lines off the carrier; everything
// else (link-route lines, sessions without a lane, retired ids, errors) is
// given back for the reader to serve as before.
std::shared_ptr<MuxLink> open_fed_mux_link(std::shared_ptr<ports::ControlTransport> carrier);

using PeerLaneGate = std::function<bool(const wire::LaneId& sid)>;

// Routes `item` into its session lane (or opens a peer lane the gate agrees
// to, offered through mux_link_wait) and gives none; otherwise gives the item
// back untouched.
std::optional<Result<wires::ControlMessage>> feed_mux_link(const MuxLink& link, Result<wires::ControlMessage> item,
                                                           const PeerLaneGate& open_peer_lane);

// Ends the link with `err` as the reader of an ended carrier does: every lane
// delivers what it holds, then fails with `err`; no lane opens any more.
void end_mux_link(const MuxLink& link, const QvError& err);

// Delivers one inbound item to its lane without waiting; every failure is
// logged and the item dropped. The reader's step, public for tests and benches.
void route_mux_item(const std::shared_ptr<MuxLinkState>& link, const MuxItem& key, Result<wires::ControlMessage> item);

}  // namespace qv::mux
