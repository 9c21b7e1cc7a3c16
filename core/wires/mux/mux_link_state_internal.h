// The shared state of one mux link: the carrier, the lane table behind the
// link's mutex, and the reader task. Held by the MuxLink, every lane and
// every anchor; the reader holds it only weakly.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/runtime/abortable_task.h"
#include "core/ports/transports/control_transport.h"
#include "core/wires/mux/mux_item.h"
#include "core/platform/runtime/bounded_async_queue.h"

namespace qv::mux {

class MuxLane;

using LaneItem = Result<wires::ControlMessage>;
using LaneQueue = BoundedAsyncQueue<LaneItem>;
using AcceptorQueue = BoundedAsyncQueue<std::shared_ptr<MuxLane>>;

struct SessionLaneEntry {
  wire::LaneId sid{};
  std::shared_ptr<LaneQueue> queue;
};

struct LaneTable {
  std::optional<QvError> end;
  std::vector<SessionLaneEntry> sessions;  // at most kMaxSessionLanes
  std::deque<wire::LaneId> retired;        // most recent last, at most kRetiredIds
  std::shared_ptr<LaneQueue> link_lane;
  std::shared_ptr<AcceptorQueue> acceptor;

  bool is_retired(const wire::LaneId& sid) const;
  bool has_session(const wire::LaneId& sid) const;
  // Takes every entry of `sid` out of the table and retires the id. The
  // queues taken out are returned, to be closed after the lock is released.
  std::vector<std::shared_ptr<LaneQueue>> close_session_route(const wire::LaneId& sid);
  void retire(const wire::LaneId& sid);
};

struct MuxLinkState {
  explicit MuxLinkState(std::shared_ptr<ports::ControlTransport> c) : carrier(std::move(c)) {}
  ~MuxLinkState() { reader.abort(); }

  std::shared_ptr<ports::ControlTransport> carrier;
  NamedMutex<LaneTable> table{"mux lane table lock"};
  AbortableTask reader;
};

}  // namespace qv::mux
