/*
 * Runs the lanes that share one carrier: inbound messages are queued per lane, while outbound ones
 * go straight to the carrier once the lane's route is checked. The link table decides which queue
 * serves which session, and a lane is open as long as its own queue is in that table. Queues taken
 * out of the table are closed after its lock is released, since a woken reader goes back to the
 * table for the end reason. Closed session ids are retired, so a late line does not reopen a
 * session while its id is remembered.
 */
#include <algorithm>
#include <string>

#include "core/obs/log.h"
#include "core/wires/mux/mux_limits.h"
#include "core/wires/mux/mux_link.h"
#include "core/wires/mux/mux_link_state_internal.h"

namespace qv::mux {

namespace detail_mux_lane {

QvError lane_closed() { return QvError(ErrorKind::Transport, "mux lane closed"); }

void log_dropped(const MuxItem& key, std::string_view why) {
  log::debug(kMuxLogTarget, "control line dropped", {{"sid", mux_item_text(key)}, {"why", why}});
}

}  // namespace detail_mux_lane

using namespace detail_mux_lane;

bool LaneTable::is_retired(const wire::LaneId& sid) const {
  return std::find(retired.begin(), retired.end(), sid) != retired.end();
}

bool LaneTable::has_session(const wire::LaneId& sid) const {
  return std::any_of(sessions.begin(), sessions.end(), [&](const SessionLaneEntry& e) { return e.sid == sid; });
}

void LaneTable::retire(const wire::LaneId& sid) {
  // A second entry for the same id would push another id out early.
  if (is_retired(sid)) return;
  retired.push_back(sid);
  // The oldest goes first: with 11 ids remembered, retiring a twelfth forgets the first, which may
  // then be opened again.
  if (retired.size() > kRetiredIds) retired.pop_front();
}

// Removes the route and retires the id, even when no route was found. The returned queues are
// still open; the caller closes them outside the lock.
std::vector<std::shared_ptr<LaneQueue>> LaneTable::close_session_route(const wire::LaneId& sid) {
  std::vector<std::shared_ptr<LaneQueue>> out;
  std::erase_if(sessions, [&](SessionLaneEntry& e) {
    if (e.sid != sid) return false;
    out.push_back(std::move(e.queue));
    return true;
  });
  retire(sid);
  return out;
}

MuxLane::MuxLane(std::shared_ptr<MuxLinkState> link, std::shared_ptr<Queue> queue, MuxItem item)
    : link_(std::move(link)), queue_(std::move(queue)), item_(item) {}

MuxLane::~MuxLane() {
  // Close this lane's route (only while this very queue is still in the
  // table: an overflowed lane was closed and retired already, and its id may
  // since belong to a newer lane).
  std::vector<std::shared_ptr<LaneQueue>> taken;
  link_->table.with([&](LaneTable& t) {
    if (item_.link_route) {
      if (t.link_lane == queue_) taken.push_back(std::move(t.link_lane));
      return;
    }
    const auto it = std::find_if(t.sessions.begin(), t.sessions.end(),
                                 [&](const SessionLaneEntry& e) { return e.queue == queue_; });
    if (it == t.sessions.end()) return;
    taken = t.close_session_route(item_.sid);
  });
  for (auto& q : taken) q->close_sender();
  queue_->close_receiver();
}

boost::asio::awaitable<Status> MuxLane::send(wires::ControlMessage msg) {
  std::optional<QvError> refused = link_->table.with([&](const LaneTable& t) -> std::optional<QvError> {
    // Checked first, so the caller learns why the link ended and not merely that the lane is
    // closed.
    if (t.end) return *t.end;
    if (item_.link_route) {
      // After an overflow the table no longer holds this queue, and the lane refuses to send even
      // if the carrier still works.
      if (t.link_lane != queue_) return lane_closed();
      return std::nullopt;
    }
    const bool present = std::any_of(t.sessions.begin(), t.sessions.end(),
                                     [&](const SessionLaneEntry& e) { return e.queue == queue_; });
    if (!present) return lane_closed();
    return std::nullopt;
  });
  if (refused) co_return fail(std::move(*refused));
  co_return co_await link_->carrier->send(std::move(msg));
}

boost::asio::awaitable<Result<wires::ControlMessage>> MuxLane::recv() {
  auto popped = co_await queue_->pop();
  // The item may itself be an error, such as a copy of the peer-offline error; the lane stays open
  // after it.
  if (popped.item) co_return std::move(*popped.item);
  if (popped.end == Queue::PopEnd::Cancelled) co_return fail(ErrorKind::Cancelled);
  // A link that ended gives its own reason; a lane closed alone, as by overflow, gives "mux lane
  // closed".
  std::optional<QvError> end = link_->table.with([](const LaneTable& t) { return t.end; });
  co_return fail(end ? std::move(*end) : lane_closed());
}

boost::asio::awaitable<std::optional<Result<wires::ControlMessage>>> MuxLane::recv_unless_moved(
    const std::atomic<std::uint64_t>& generation, std::uint64_t seen) {
  auto popped = co_await queue_->pop(&generation, seen);
  if (popped.item) co_return std::move(*popped.item);
  switch (popped.end) {
    case Queue::PopEnd::Interrupted:
      // Empty means neither a message nor a failure: the caller looks up its lane again.
      co_return std::nullopt;
    case Queue::PopEnd::Cancelled:
      co_return fail(ErrorKind::Cancelled);
    case Queue::PopEnd::Ended:
      break;
  }
  std::optional<QvError> end = link_->table.with([](const LaneTable& t) { return t.end; });
  co_return fail(end ? std::move(*end) : lane_closed());
}

void MuxLane::kick() { queue_->kick(); }

// A lane has no transport properties of its own; these answers are the shared carrier's.
bool MuxLane::is_ble() const { return link_->carrier->is_ble(); }
bool MuxLane::is_sealed() const { return link_->carrier->is_sealed(); }
bool MuxLane::is_lan() const { return link_->carrier->is_lan(); }
std::optional<ports::SocketAddr> MuxLane::local_addr() const { return link_->carrier->local_addr(); }
bool MuxLane::is_direct() const { return link_->carrier->is_direct(); }
bool MuxLane::signals_close() const { return link_->carrier->signals_close(); }
boost::asio::awaitable<void> MuxLane::flush() { co_await link_->carrier->flush(); }

void route_mux_item(const std::shared_ptr<MuxLinkState>& link, const MuxItem& key, Result<wires::ControlMessage> item) {
  enum class Outcome : std::uint8_t { Delivered, Overflow, LinkLaneClosed, Retired, Cap, Ended, Opened };
  std::vector<std::shared_ptr<LaneQueue>> closed;
  std::shared_ptr<LaneQueue> opened;
  std::shared_ptr<AcceptorQueue> acceptor;
  // The choice and the table change happen under one lock; closing, logging and the handover to
  // the acceptor come after it.
  const Outcome outcome = link->table.with([&](LaneTable& t) -> Outcome {
    if (key.link_route) {
      if (!t.link_lane) return Outcome::LinkLaneClosed;
      if (t.link_lane->try_push(item) == QueuePush::Queued) return Outcome::Delivered;
      // For example, with 256 items unread, the 257th is dropped and closes the lane.
      closed.push_back(std::move(t.link_lane));
      return Outcome::Overflow;
    }
    for (SessionLaneEntry& e : t.sessions) {
      if (e.sid != key.sid) continue;
      if (e.queue->try_push(item) == QueuePush::Queued) return Outcome::Delivered;
      closed = t.close_session_route(key.sid);
      return Outcome::Overflow;
    }
    if (t.is_retired(key.sid)) return Outcome::Retired;
    // Counts lanes opened from either end: with four open, a message for a fifth id is dropped and
    // the four go on.
    if (t.sessions.size() >= kMaxSessionLanes) return Outcome::Cap;
    if (!t.acceptor) return Outcome::Ended;
    opened = std::make_shared<LaneQueue>(kLaneQueueItems);
    // Queued before the lane is handed over, so its reader finds the opening message first.
    opened->try_push(item);
    t.sessions.push_back(SessionLaneEntry{key.sid, opened});
    acceptor = t.acceptor;
    return Outcome::Opened;
  });
  for (auto& q : closed) q->close_sender();
  switch (outcome) {
    case Outcome::Delivered:
      return;
    case Outcome::Overflow:
      log::warn(kMuxLogTarget, "lane queue overflow: lane closed, link kept",
                {{"sid", mux_item_text(key)}, {"queue", kLaneQueueItems}});
      return;
    case Outcome::LinkLaneClosed:
      log_dropped(key, "link lane closed");
      return;
    case Outcome::Retired:
      log_dropped(key, "sid retired on this link");
      return;
    case Outcome::Cap:
      log_dropped(key, "session lane cap reached: opener dropped");
      return;
    case Outcome::Ended:
      log_dropped(key, "link ended");
      return;
    case Outcome::Opened:
      break;
  }
  // Built outside the lock, because dropping a lane takes the lock again, as the refusal below
  // does.
  auto lane = std::make_shared<MuxLane>(link, std::move(opened), key);
  if (acceptor->try_push(lane) != QueuePush::Queued) {
    lane.reset();  // closes the lane and retires its id
    log::debug(kMuxLogTarget, "peer-opened lane not accepted", {{"sid", mux_item_text(key)}});
  }
}

}  // namespace qv::mux
