/*
 * Carries up to eight TCP connections as numbered lanes over one platform link. On the dialing
 * side, accept loops check a token on each loopback connection, reserve an id and send an open
 * frame; on the answering side, the frame pump connects each opened lane to a local listener. Each
 * lane then has a reader, from socket to link, and a writer, from its bounded queue to the socket,
 * with the pump filling the queues. Running tasks hold the session alive, so shutdown(), which
 * aborts them, is what ends it.
 */
#include "core/transports/awdl_mux/awdl_mux_session.h"

#include <array>
#include <map>
#include <mutex>
#include <string>

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/domain/named_mutex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/abortable_task.h"
#include "core/platform/runtime/bounded_async_queue.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/transports/awdl_mux/awdl_socket_internal.h"

namespace qv::awdl_mux {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
// A data frame as it came off the link; its lane's bytes follow the header.
using Chunk = ports::PlatformFrame;
using ChunkQueue = BoundedAsyncQueue<Chunk>;
// Loopback bytes one read takes at most: a few data frames' worth.
constexpr std::size_t kLaneReadBytes = 4 * kLaneReadChunk;
// Chunks one loopback write carries at most.
constexpr std::size_t kChunksPerWrite = 16;
// Socket errors come back as values beside the result, so each coroutine handles them in place
// instead of by exception.
constexpr auto kAwdlTuple = asio::as_tuple(asio::use_awaitable);

struct AwdlMuxSession::Impl {
  asio::any_io_executor ex;
  std::shared_ptr<ports::PlatformStream> link;
  std::optional<AwdlLocalListeners> local;
  AwdlSessionOptions options;
  // A lane is open for inbound data while its queue is in this map. Taking it out and closing the
  // queue's sender lets the writer finish what is queued and then end.
  NamedMutex<std::map<std::uint16_t, std::shared_ptr<ChunkQueue>>> lanes{"awdl mux lanes"};
  NamedMutex<std::vector<AbortableTask>> tasks{"awdl mux tasks"};
  NamedMutex<std::vector<ports::SocketAddr>> armed{"awdl mux armed"};
  // Taken inside the lanes lock when an id is reserved; the two must not be nested the other way
  // round.
  NamedMutex<std::uint16_t> next_lane_id{"awdl mux lanes", std::uint16_t{1}};
  std::atomic<bool> shut{false};
};

namespace detail_awdl_session {

using Session = std::shared_ptr<AwdlMuxSession>;

void track(AwdlMuxSession::Impl& s, boost::asio::awaitable<void> task) {
  AbortableTask t = spawn_abortable(s.ex, std::move(task));
  // shutdown() sets shut before it takes this lock to empty the list. A new task is therefore
  // either in the list that shutdown aborts, or sees shut here and is aborted below. Checking
  // outside the lock would let one slip between.
  const bool kept = s.tasks.with([&](std::vector<AbortableTask>& list) {
    // Finished tasks are cleared on each addition, or the list would grow with every connection
    // ever accepted.
    std::erase_if(list, [](const AbortableTask& h) { return h.is_finished(); });
    if (s.shut.load()) return false;
    list.push_back(t);
    return true;
  });
  if (!kept) t.abort();  // added after shutdown
}

Chunk close_frame(std::uint16_t lane) { return build_awdl_lane_frame(lane, LaneOp::Close, {}); }

// Takes lane `id` out of the map when it is still `queue` (an id may be
// reused by a later lane); its writer drains what was queued and ends.
void drop_lane_if(AwdlMuxSession::Impl& s, std::uint16_t id, const std::shared_ptr<ChunkQueue>& queue) {
  std::shared_ptr<ChunkQueue> taken = s.lanes.with([&](auto& m) -> std::shared_ptr<ChunkQueue> {
    const auto it = m.find(id);
    // The queue pointer identifies the lane, not the id: if the lane has been closed and its id
    // given out again, the newer lane stays.
    if (it == m.end() || it->second != queue) return nullptr;
    auto q = std::move(it->second);
    m.erase(it);
    return q;
  });
  if (taken) taken->close_sender();
}

asio::awaitable<void> lane_reader(Session keep, AwdlMuxSession::Impl* s, std::uint16_t id, std::shared_ptr<Socket> sock,
                                  std::shared_ptr<ChunkQueue> queue) {
  std::vector<std::uint8_t> buf(kLaneReadBytes);
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), kAwdlTuple);
    if (ec || n == 0) break;
    // One read may exceed a data frame, so it is cut into pieces: 40,000 bytes become frames of
    // 16,384, 16,384 and 7,232.
    for (std::size_t at = 0; at < n; at += kLaneReadChunk) {
      const auto piece = std::span(buf.data() + at, std::min(kLaneReadChunk, n - at));
      Status w = co_await s->link->write_frame(build_awdl_lane_frame(id, LaneOp::Data, piece));
      if (!w) co_return;  // the link is gone; the lane stays until closed otherwise
    }
  }
  // The lane leaves the map before the peer is told, so data still arriving for it is dropped as
  // belonging to an unknown lane.
  drop_lane_if(*s, id, queue);
  (void)co_await s->link->write_frame(close_frame(id));
  (void)keep;
}

asio::awaitable<void> lane_writer(Session keep, std::shared_ptr<Socket> sock, std::shared_ptr<ChunkQueue> queue) {
  std::vector<Chunk> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    auto popped = co_await queue->pop();
    if (!popped.item) break;
    // What else is queued goes out in the same write.
    batch.clear();
    batch.push_back(std::move(*popped.item));
    // Gathers up to 16 chunks without waiting, so a backlog costs one write instead of one per
    // chunk.
    while (batch.size() < kChunksPerWrite) {
      auto more = queue->pop_now();
      if (!more) break;
      batch.push_back(std::move(*more->item));
    }
    buffers.clear();
    // The buffers skip the 7-byte frame header and point into batch, which must stay untouched
    // until the write completes.
    for (const Chunk& c : batch) buffers.emplace_back(asio::buffer(c.data() + kFrameHeaderSize, c.size() - kFrameHeaderSize));
    auto [ec, n] = co_await asio::async_write(*sock, buffers, kAwdlTuple);
    // The pump never queues an empty body, so a write of zero bytes cannot come from a valid
    // batch.
    if (ec || n == 0) {
      queue->close_receiver();  // later chunks for the lane are dropped
      break;
    }
  }
  boost::system::error_code ignored;
  // Closes only the sending half: the local endpoint sees the end of the stream, while the lane's
  // reader can go on forwarding what it still sends.
  sock->shutdown(Socket::shutdown_send, ignored);
  (void)keep;
}

// register_awdl_lane: records the lane under `id` (closing a lane that held
// the id) and starts its two tasks.
void register_lane(const Session& keep, AwdlMuxSession::Impl& s, std::uint16_t id, std::shared_ptr<Socket> sock,
                   std::shared_ptr<ChunkQueue> queue) {
  boost::system::error_code ignored;
  sock->set_option(asio::ip::tcp::no_delay(true), ignored);
  std::shared_ptr<ChunkQueue> replaced = s.lanes.with([&](auto& m) {
    auto& slot = m[id];
    // A dialed lane already has this queue in the map from reserve_lane, so nothing is replaced.
    // An inbound lane is first entered here, and a peer reusing an open id pushes out the earlier
    // queue.
    return slot == queue ? nullptr : std::exchange(slot, queue);
  });
  if (replaced) replaced->close_sender();
  track(s, lane_reader(keep, &s, id, sock, queue));
  track(s, lane_writer(keep, sock, queue));
}

// Closes a socket whose peer has not shown its token by the deadline. The weak pointer keeps this
// timer from holding the connection open after its handler has gone.
asio::awaitable<void> close_after(const WaitClock& clock, std::uint64_t deadline_ms, std::weak_ptr<Socket> weak) {
  co_await clock.sleep_until(deadline_ms);
  const auto cs = co_await asio::this_coro::cancellation_state;
  // An aborted sleep can return early, and closing then would cut off a connection that had just
  // presented its token.
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  if (auto sock = weak.lock()) {
    boost::system::error_code ignored;
    sock->close(ignored);
  }
}

// The next free lane id, skipping 0 and ids in use, reserved with `queue`
// under the lanes lock; none when the session holds its most lanes.
std::optional<std::uint16_t> reserve_lane(AwdlMuxSession::Impl& s, const std::shared_ptr<ChunkQueue>& queue) {
  return s.lanes.with([&](auto& m) -> std::optional<std::uint16_t> {
    // Checked under the same lock as the insertion, so connections arriving together cannot pass
    // the limit. With at most 7 ids in use at this point, the search below also has free ones to
    // find.
    if (m.size() >= kMaxSessionLanes) return std::nullopt;
    return s.next_lane_id.with([&](std::uint16_t& next) -> std::optional<std::uint16_t> {
      const std::uint16_t id = take_free_lane_id(next, [&](std::uint16_t i) { return m.contains(i); });
      // Entering the queue now keeps the id from being handed to another connection while the open
      // frame is being written.
      m.emplace(id, queue);
      return id;
    });
  });
}

// Admits one loopback connection: the token comes first, then a lane id, then the open frame, and
// only then do the lane's tasks start. A connection that fails the token check thus uses up no
// lane and causes no traffic on the link.
asio::awaitable<void> accept_awdl_loopback(Session keep, AwdlMuxSession::Impl* s, std::shared_ptr<Socket> sock,
                                           platform::AwdlDialToken token, LaneEndpointKind kind) {
  const WaitClock& clock = *s->options.clock;
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(s->options.timeouts.dial_token.count());
  AbortableTask watchdog = spawn_abortable(s->ex, close_after(clock, deadline, sock));
  std::array<std::uint8_t, 16> got{};
  // Completes with all 16 bytes or an error, and leaves any bytes after the token in the socket
  // for the lane reader.
  auto [ec, n] = co_await asio::async_read(*sock, asio::buffer(got), kAwdlTuple);
  watchdog.abort();
  boost::system::error_code ignored;
  // Every byte is compared, whatever the first difference.
  if (ec || n != got.size() || sodium_memcmp(got.data(), token.data(), got.size()) != 0) {
    log::warn(kAwdlLogTarget, "dropped a loopback connection that did not present the lane's dial token");
    sock->close(ignored);
    co_return;
  }
  auto queue = std::make_shared<ChunkQueue>(kLaneQueueChunks);
  const std::optional<std::uint16_t> id = reserve_lane(*s, queue);
  if (!id) {
    log::warn(kAwdlLogTarget, "refusing a loopback connection: " + std::to_string(kMaxSessionLanes) + " lanes are already open");
    sock->close(ignored);
    co_return;
  }
  const std::uint8_t body = static_cast<std::uint8_t>(kind);
  // The open frame must be on its way before the reader starts, or data could reach the peer for a
  // lane it does not know. Replies that arrive meanwhile wait in the reserved queue.
  Status w = co_await s->link->write_frame(build_awdl_lane_frame(*id, LaneOp::Open, std::span(&body, 1)));
  if (!w) {
    drop_lane_if(*s, *id, queue);
    sock->close(ignored);
    co_return;
  }
  register_lane(keep, *s, *id, std::move(sock), std::move(queue));
}

asio::awaitable<void> run_awdl_accept_loop(Session keep, AwdlMuxSession::Impl* s,
                                           std::unique_ptr<LoopbackLaneListener> listener, platform::AwdlDialToken token,
                                           LaneEndpointKind kind) {
  for (;;) {
    auto [ec, sock] = co_await listener->state().acceptor.async_accept(kAwdlTuple);
    if (ec) co_return;  // that listener's loop ends; the session goes on
    // The token is awaited in a task of its own, so a silent client does not hold up the next
    // accept. The loop owns the listener, and its port closes when the loop ends.
    track(*s, accept_awdl_loopback(keep, s, std::make_shared<Socket>(std::move(sock)), token, kind));
  }
}

// Answering side: connects the peer's new lane to the local listener of its
// kind, or tells the peer there is none.
asio::awaitable<void> open_inbound_lane(const Session& keep, AwdlMuxSession::Impl& s, std::uint16_t id,
                                        LaneEndpointKind kind) {
  // s.local is set here, since the pump treats an open on a dialing session as a fault before
  // calling this.
  const ports::SocketAddr& to = kind == LaneEndpointKind::Control ? s.local->control : s.local->data;
  auto sock = std::make_shared<Socket>(s.ex);
  // Stays in place when the configured address gives no endpoint, so that case takes the same
  // refusal path as a failed connect.
  boost::system::error_code ec = asio::error::address_family_not_supported;
  if (const std::optional<ports::SocketEndpoint> ep = ports::socket_endpoint_of(to)) {
    auto [e] = co_await sock->async_connect(*ep, kAwdlTuple);
    ec = e;
  }
  if (ec) {
    log::warn(kAwdlLogTarget, "no local listener for an inbound " + std::string(endpoint_kind_text(kind)) +
                                  " lane: " + ec.message());
    (void)co_await s.link->write_frame(close_frame(id));
    co_return;
  }
  register_lane(keep, s, id, std::move(sock), std::make_shared<ChunkQueue>(kLaneQueueChunks));
}

// The frame pump: link to lanes. Returns why it stopped, for the log.
asio::awaitable<void> run_awdl_lane_pump(Session keep, AwdlMuxSession::Impl* s) {
  for (;;) {
    Result<std::optional<ports::PlatformFrame>> next = co_await s->link->read_frame();
    if (!next) {
      log::debug(kAwdlLogTarget, "awdl frame pump died: " + format_qv_error(next.error()));
      break;
    }
    if (!*next) break;  // the end of the link
    ports::PlatformFrame& frame = **next;
    std::optional<std::string_view> fault = awdl_lane_frame_fault(frame);
    // The view reads header bytes and is valid only for a checked frame; a faulty one gets an
    // empty view that is not used.
    const LaneFrameView f = fault ? LaneFrameView{} : view_awdl_lane_frame(frame);
    if (!fault && f.op == LaneOp::Open) {
      const std::optional<LaneEndpointKind> kind = open_endpoint_kind(f.body);
      if (!kind) {
        fault = "lane open names no known endpoint kind";
      } else if (!s->local) {
        fault = "a dialing bridge was asked to open a lane";
      } else if (keep->lane_count() >= kMaxSessionLanes) {
        fault = "the peer opened more lanes than a session can need";
      } else {
        // Awaited rather than started as a task, so the lane is registered before its first data
        // frame is read. The other lanes wait for the connect too.
        co_await open_inbound_lane(keep, *s, f.lane, *kind);
        continue;
      }
    }
    if (fault) {
      log::warn(kAwdlLogTarget, "tearing the awdl bridge down: " + std::string(*fault));
      break;
    }
    // The queue is closed, not discarded, so data that came before the close still reaches the
    // socket.
    if (f.op == LaneOp::Close) {
      std::shared_ptr<ChunkQueue> q = s->lanes.with([&](auto& m) -> std::shared_ptr<ChunkQueue> {
        const auto it = m.find(f.lane);
        if (it == m.end()) return nullptr;
        auto taken = std::move(it->second);
        m.erase(it);
        return taken;
      });
      if (q) q->close_sender();
      continue;
    }
    // Data: wait for room in the lane's queue; an unknown or closed lane drops it.
    std::shared_ptr<ChunkQueue> q = s->lanes.with([&](auto& m) -> std::shared_ptr<ChunkQueue> {
      const auto it = m.find(f.lane);
      return it == m.end() ? nullptr : it->second;
    });
    if (!q || f.body.empty()) continue;
    // The whole frame is queued without copying its body. When the lane's 32-chunk queue is full,
    // the push holds back the pump, and with it the reading of every lane.
    Chunk chunk = std::move(frame);  // the bytes stay where the link put them
    (void)co_await q->push(chunk);
  }
  // Reached at the end of the link, on a read error and on a fault alike, so tokens, lanes and
  // accept loops go with the pump.
  keep->shutdown();
}

}  // namespace detail_awdl_session

using namespace detail_awdl_session;

AwdlMuxSession::AwdlMuxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Tasks hold shared references to the session, so this runs only after they are gone; an owner
// that wants the session to end has to call shutdown() itself.
AwdlMuxSession::~AwdlMuxSession() { shutdown(); }

std::shared_ptr<AwdlMuxSession> AwdlMuxSession::open(asio::any_io_executor ex, std::shared_ptr<ports::PlatformStream> link,
                                                     std::optional<AwdlLocalListeners> local, AwdlSessionOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->link = std::move(link);
  impl->local = std::move(local);
  impl->options = options;
  // Set before the pump starts, so no lane can be numbered from the default.
  impl->next_lane_id.with([&](std::uint16_t& n) { n = options.first_lane_id; });
  auto session = std::make_shared<AwdlMuxSession>(std::move(impl));
  // The raw Impl pointer is good for as long as the task runs, because the session passed beside
  // it owns the Impl.
  track(*session->impl_, run_awdl_lane_pump(session, session->impl_.get()));
  return session;
}

void AwdlMuxSession::arm(std::unique_ptr<LoopbackLaneListener> listener, LaneEndpointKind kind,
                         const platform::AwdlDialToken& token) {
  boost::system::error_code ec;
  const auto ep = listener->state().acceptor.local_endpoint(ec);
  if (!ec) {
    const ports::SocketAddr addr = ports::socket_addr_of(ep);
    // The token is on record before the accept loop starts, and the address is kept so shutdown()
    // can take the token back.
    platform::register_awdl_dial_token(addr, token);
    impl_->armed.with([&](auto& a) { a.push_back(addr); });
  }
  track(*impl_, run_awdl_accept_loop(shared_from_this(), impl_.get(), std::move(listener), token, kind));
}

void AwdlMuxSession::shutdown() {
  // The first caller does the work and later calls return at once, which lets the pump, the bridge
  // and the destructor each call this.
  if (impl_->shut.exchange(true)) return;
  for (const ports::SocketAddr& addr : impl_->armed.with([](auto& a) { return std::exchange(a, {}); }))
    platform::forget_awdl_dial_token(addr);
  // Maps and lists are swapped out under their locks and worked through afterwards, so no lock is
  // held while queues close or tasks abort. The link itself is not closed, and a later session can
  // use it.
  auto lanes = impl_->lanes.with([](auto& m) { return std::exchange(m, {}); });
  for (auto& [id, q] : lanes) q->close_sender();
  for (const AbortableTask& t : impl_->tasks.with([](auto& list) { return std::exchange(list, {}); })) t.abort();
}

bool AwdlMuxSession::is_shut_down() const { return impl_->shut.load(); }
bool AwdlMuxSession::is_dialing() const { return !impl_->local.has_value(); }
std::size_t AwdlMuxSession::lane_count() const {
  // Includes lanes that are reserved but whose open frame is still being written.
  return impl_->lanes.with([](const auto& m) { return m.size(); });
}
const std::shared_ptr<ports::PlatformStream>& AwdlMuxSession::link() const { return impl_->link; }

}  // namespace qv::awdl_mux
