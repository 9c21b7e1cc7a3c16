/*
 * Builds a mux link over a carrier and sorts what comes in onto its lanes. An opened link has a
 * reader coroutine that takes messages from the carrier; a fed link has none, and its owner passes
 * items in and ends it. Both use route_mux_item and the table in MuxLinkState, which the link and
 * its lanes keep alive. Session lanes start in two ways: the peer's first message makes one for
 * mux_link_wait, and mux_route_sid makes one on request.
 */
#include "core/wires/mux/mux_link.h"

#include <string>
#include <vector>

#include "core/obs/log.h"
#include "core/wires/mux/mux_limits.h"
#include "core/wires/mux/mux_link_state_internal.h"

namespace qv::mux {

namespace detail_mux_link {

// Compared with the carrier's error text in full; a Transport error with other text ends the link.
constexpr std::string_view kPeerOffline = "signal: peer offline";

// Reader step 5: a copy of the error into every lane; lanes that cannot take
// it are closed (session ids retired).
void spread_peer_offline(MuxLinkState& s, const QvError& err) {
  std::vector<std::shared_ptr<LaneQueue>> closed;
  std::vector<wire::LaneId> overflowed;
  s.table.with([&](LaneTable& t) {
    if (t.link_lane) {
      LaneItem copy = std::unexpected(err);
      if (t.link_lane->try_push(copy) != QueuePush::Queued) closed.push_back(std::move(t.link_lane));
    }
    for (const SessionLaneEntry& e : t.sessions) {
      LaneItem copy = std::unexpected(err);
      if (e.queue->try_push(copy) != QueuePush::Queued) overflowed.push_back(e.sid);
    }
    // A separate pass, because closing a route erases from the list that the loop above walks.
    for (const wire::LaneId& sid : overflowed) {
      for (auto& q : t.close_session_route(sid)) closed.push_back(std::move(q));
    }
  });
  for (auto& q : closed) q->close_sender();
}

// Reader step 6: the link ends with `err`.
void end_link(MuxLinkState& s, const QvError& err) {
  std::vector<std::shared_ptr<LaneQueue>> taken;
  std::shared_ptr<AcceptorQueue> acceptor;
  std::size_t lanes = 0;
  bool already = false;
  s.table.with([&](LaneTable& t) {
    already = t.end.has_value();
    if (already) return;  // an ended link keeps its first reason
    // Set before the queues are closed, so a reader woken by the closing finds the reason.
    t.end = err;
    if (t.link_lane) taken.push_back(std::move(t.link_lane));
    acceptor = std::move(t.acceptor);
    lanes = t.sessions.size();
    for (SessionLaneEntry& e : t.sessions) taken.push_back(std::move(e.queue));
    t.sessions.clear();
  });
  if (already) return;
  log::debug(kMuxLogTarget, "control link ended: every lane closed",
             {{"err", format_qv_error(err)}, {"lanes", lanes}});
  for (auto& q : taken) q->close_sender();
  if (acceptor) acceptor->close_sender();
}

// Holds the state weakly: the state keeps this reader's handle, and a strong reference held across
// the wait would keep the state alive after its last user. The one taken below lasts a single turn
// of the loop.
boost::asio::awaitable<void> run_mux_control_link(std::shared_ptr<ports::ControlTransport> carrier,
                                                  std::weak_ptr<MuxLinkState> weak) {
  for (;;) {
    Result<wires::ControlMessage> next = co_await carrier->recv();
    std::shared_ptr<MuxLinkState> s = weak.lock();
    if (!s) co_return;
    if (next) {
      // Worked out first, as the next line moves the message away.
      const MuxItem key = mux_item_of(*next);
      route_mux_item(s, key, std::move(next));
      continue;
    }
    // A Protocol error goes to the link lane as an item, and reading goes on.
    if (next.error().kind == ErrorKind::Protocol) {
      route_mux_item(s, MuxItem::link(), std::move(next));
      continue;
    }
    if (next.error().kind == ErrorKind::Transport && next.error().text == kPeerOffline) {
      spread_peer_offline(*s, next.error());
      continue;
    }
    end_link(*s, next.error());
    co_return;
  }
}

}  // namespace detail_mux_link

using namespace detail_mux_link;

MuxLink::MuxLink(std::shared_ptr<MuxLinkState> state, std::shared_ptr<MuxLane> link_lane,
                 std::shared_ptr<AcceptorQueue> acceptor)
    : state_(std::move(state)), link_lane_(std::move(link_lane)), acceptor_(std::move(acceptor)) {}

// Lanes already handed out hold the state themselves and can outlive the link.
MuxLink::~MuxLink() { acceptor_->close_receiver(); }

// The link over `state`, with its link lane and acceptor; what reads the
// carrier is the caller's.
static std::shared_ptr<MuxLink> mux_link_over(const std::shared_ptr<MuxLinkState>& state) {
  auto link_queue = std::make_shared<LaneQueue>(kLaneQueueItems);
  auto acceptor = std::make_shared<AcceptorQueue>(kAcceptorLanes);
  // The table and the lane must share one queue: MuxLane compares the pointers to tell whether it
  // is still open. The table is filled before link_queue is moved from.
  state->table.with([&](LaneTable& t) {
    t.link_lane = link_queue;
    t.acceptor = acceptor;
  });
  auto link_lane = std::make_shared<MuxLane>(state, std::move(link_queue), MuxItem::link());
  return std::make_shared<MuxLink>(state, std::move(link_lane), std::move(acceptor));
}

std::shared_ptr<MuxLink> open_mux_link(boost::asio::any_io_executor ex, std::shared_ptr<ports::ControlTransport> carrier) {
  auto state = std::make_shared<MuxLinkState>(carrier);
  // The table is filled before the reader starts: a message read earlier would find no link lane
  // or acceptor and be dropped.
  auto link = mux_link_over(state);
  state->reader = spawn_abortable(std::move(ex), run_mux_control_link(std::move(carrier), state));
  return link;
}

boost::asio::awaitable<std::shared_ptr<MuxLane>> mux_link_wait(const MuxLink& link) {
  auto popped = co_await link.acceptor().pop();
  // Null covers each way a wait can end without a lane; mux_link_end_reason tells whether the link
  // has ended.
  if (!popped.item) co_return nullptr;
  co_return std::move(*popped.item);
}

std::optional<QvError> mux_link_end_reason(const MuxLink& link) {
  return link.state()->table.with([](const LaneTable& t) { return t.end; });
}

std::shared_ptr<MuxLink> open_fed_mux_link(std::shared_ptr<ports::ControlTransport> carrier) {
  return mux_link_over(std::make_shared<MuxLinkState>(std::move(carrier)));
}

// Hands the item back when the link does not take it, so the caller can deal with it; an empty
// result means it went to route_mux_item. An empty gate lets no new lane open.
std::optional<Result<wires::ControlMessage>> feed_mux_link(const MuxLink& link, Result<wires::ControlMessage> item,
                                                           const PeerLaneGate& open_peer_lane) {
  if (!item) return item;
  const MuxItem key = mux_item_of(*item);
  if (key.link_route) return item;
  enum class Take : std::uint8_t { Routed, Opener, No };
  const Take take = link.state()->table.with([&](const LaneTable& t) {
    if (t.has_session(key.sid)) return Take::Routed;
    if (t.end || !t.acceptor || t.is_retired(key.sid) || t.sessions.size() >= kMaxSessionLanes) return Take::No;
    return Take::Opener;
  });
  if (take == Take::No) return item;
  // The gate is asked outside the table lock: it looks at other services.
  if (take == Take::Opener && !(open_peer_lane && open_peer_lane(key.sid))) return item;
  // Looks the id up again under the lock, because the table may have changed since the check
  // above.
  route_mux_item(link.state(), key, std::move(item));
  return std::nullopt;
}

void end_mux_link(const MuxLink& link, const QvError& err) { end_link(*link.state(), err); }

Result<std::shared_ptr<MuxLane>> mux_route_sid(const MuxLink& link, const wire::LaneId& sid) {
  std::shared_ptr<LaneQueue> queue;
  std::optional<QvError> refused = link.state()->table.with([&](LaneTable& t) -> std::optional<QvError> {
    if (t.end) return *t.end;
    // A session closed on this link cannot be routed again while its id is remembered. Zero is
    // refused because it stands for no lane.
    if (wire::is_no_lane(sid) || t.has_session(sid) || t.is_retired(sid))
      return QvError(ErrorKind::Transport, "mux: sid is already routed or retired on this link");
    if (t.sessions.size() >= kMaxSessionLanes) return QvError(ErrorKind::Transport, "mux: session lane cap reached");
    queue = std::make_shared<LaneQueue>(kLaneQueueItems);
    // Listed before the lane object exists, so inbound messages queue up for it from here on.
    t.sessions.push_back(SessionLaneEntry{sid, queue});
    return std::nullopt;
  });
  if (refused) return fail(std::move(*refused));
  return std::make_shared<MuxLane>(link.state(), std::move(queue), MuxItem::session(sid));
}

}  // namespace qv::mux
