// What the data server's runtime files share: the runtime itself, the caps on
// connections and on the bodies they hold, a connection's per-step deadline,
// and the steps one file hands another. The data server's sockets, strands
// and TLS live in these files: server.cpp (the handle), server_tls.cpp,
// server_request_io.cpp, upload_stream.cpp, server_connection.cpp and
// server_listeners.cpp.
//
// A connection's steps live on its connection's strand; the listeners, the
// control loop and the sweeper on the runtime's control strand.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/platform/wait_clock.h"
#include "core/ports/transports/listener_health.h"
#include "core/transports/lan/connection_room.h"
#include "core/transports/lan/data_plane_bounds.h"
#include "core/transports/lan/lan_data_server.h"
#include "core/transports/lan/lan_request.h"
#include "core/transports/lan/lan_tls_stream.h"
#include "core/transports/lan/server_state_internal.h"
#include "core/transports/lan/tls_identity.h"

namespace qv::lan {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

// --- Connection limits ------------------------------------------------------

// Named, not anonymous: the runtime below holds them.
namespace detail_server {

class SrvConnectionGate {
 public:
  // The connection's place, or nothing when one more from `ip` would pass a
  // cap; `evict` closes it should it have to make room for another.
  std::optional<ConnectionRoom::Id> enter(const asio::ip::address& ip, ConnectionRoom::Evict evict) {
    return room_.enter(ip.to_string(), !ip.is_loopback(), std::move(evict));
  }
  // The connection proved a session (a prepare the receive side keyed, an
  // upload with a valid token): it is served ahead of those that did not.
  void prove(ConnectionRoom::Id id) { (void)room_.prove(id); }
  void leave(ConnectionRoom::Id id) { room_.leave(id); }
  // A connection over the caps that is told "busy"; false when that many are
  // being told already.
  bool enter_busy() {
    std::lock_guard lock(mutex_);
    if (busy_ >= kMaxBusyReplies) return false;
    ++busy_;
    return true;
  }
  void leave_busy() {
    std::lock_guard lock(mutex_);
    --busy_;
  }

 private:
  ConnectionRoom room_{{kMaxConnections, kMaxConnectionsPerPeer, kMaxConnections}};
  std::mutex mutex_;
  std::size_t busy_ = 0;
};

// The bytes of ordinary bodies held at once over all connections.
class SrvBodyBudget {
 public:
  // Gives back what it took when it goes.
  class Lease {
   public:
    Lease(SrvBodyBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
    Lease(Lease&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (budget_ != nullptr) budget_->give_back(bytes_);
    }

   private:
    SrvBodyBudget* budget_;
    std::uint64_t bytes_;
  };

  void set_limit(std::uint64_t bytes) { limit_ = bytes; }
  // Nothing when `bytes` more would pass the limit.
  std::optional<Lease> take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > limit_ - used_) return std::nullopt;
    used_ += bytes;
    return std::optional<Lease>(std::in_place, *this, bytes);
  }

 private:
  void give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  std::mutex mutex_;
  std::uint64_t limit_ = kBodyBudgetBytes;  // set before the first connection
  std::uint64_t used_ = 0;
};

}  // namespace detail_server

// --- The runtime ------------------------------------------------------------

struct ServerRuntime : std::enable_shared_from_this<ServerRuntime> {
  // One per worker thread, each run by its own. A connection stays on the one
  // it was accepted onto, so a request's reads, checks and writes never hand
  // over between the workers (on one shared context they woke each other for
  // nearly every step); connections go to each in turn.
  std::array<std::unique_ptr<asio::io_context>, 2> ios = {std::make_unique<asio::io_context>(),
                                                          std::make_unique<asio::io_context>()};
  std::size_t next_connection = 0;  // touched only on the control strand
  asio::io_context& connection_context() { return *ios[next_connection++ % ios.size()]; }
  // Listeners, the control loop and its counters live on this strand (of the
  // first context).
  std::optional<asio::strand<asio::io_context::executor_type>> control;
  // Guards the lifetime of `ios` and `control`: the server thread destroys them
  // when its loop ends while a teardown on another thread may still post.
  std::mutex life_mu;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::shared_ptr<SwappableCert> cert = std::make_shared<SwappableCert>();
  std::shared_ptr<ServerState> state;
  std::shared_ptr<ports::ListenerHealth> health;
  DataPlaneBounds bounds;
  // Every connection bound and the sweeper wait on this clock.
  const WaitClock* clock = &system_wait_clock();
  detail_server::SrvConnectionGate gate;
  detail_server::SrvBodyBudget budget;
  std::thread server_thread;
  std::vector<std::thread> workers;
  // Touched only on the runtime.
  std::optional<tcp::acceptor> data;
  std::optional<tcp::acceptor> v6;
  std::optional<asio::steady_timer> signal;
  std::uint32_t accept_errors = 0;
  std::uint32_t rebind_failures = 0;
  bool rebind_mark = false;
  std::atomic<bool> stopped{false};
  std::promise<Result<ports::ListenerAddr>> ready;
  std::promise<void> ended;
  tcp::endpoint requested;
};

// The deadline of one connection's current step, on the server's clock: when
// it passes, the socket is closed, so the pending operation fails and the
// task ends. Each arm replaces the step before; a step may also carry a stall
// bound, which ends it once that long passed without a progress() note. Lives
// on the connection's strand.
class SrvDeadline {
 public:
  SrvDeadline(tcp::socket& sock, const WaitClock& clock);
  // Ends the connection at `deadline_ms`, or after `stall` without progress.
  void arm_at(std::uint64_t deadline_ms, std::optional<std::chrono::milliseconds> stall = std::nullopt);
  void arm(std::chrono::milliseconds d) { arm_at(after(d)); }
  void progress();
  void disarm() { stop_watch(); }
  // A call, safe from any thread, that closes the connection on its strand
  // while `live` holds there: the pending operation fails as at a passed
  // deadline, without counting as one. Does nothing once this guard is gone.
  std::function<void()> closer(std::shared_ptr<const bool> live) const;
  bool expired() const;
  std::uint64_t now() const;
  std::uint64_t after(std::chrono::milliseconds d) const;
  ~SrvDeadline();
  SrvDeadline(const SrvDeadline&) = delete;
  SrvDeadline& operator=(const SrvDeadline&) = delete;

 private:
  struct Shared;
  static std::uint64_t due(const Shared& sh);
  static awaitable<void> watch(std::shared_ptr<Shared> sh, std::uint64_t generation);
  void stop_watch();
  std::shared_ptr<Shared> shared_;
};

using SrvTlsStream = LanTlsStream;

// --- TLS (server_tls.cpp) ---------------------------------------------------

// Sets up the context every connection's handshake uses: TLS 1.2 to 1.3, no
// tickets, no session cache, no client certificate, and `cert`'s current key
// presented at each handshake. `cert` must outlive the context.
void srv_configure_tls(asio::ssl::context& tls, SwappableCert& cert);

// --- A request's bytes (server_request_io.cpp) ------------------------------

// The close notification, then the end of our half, under whatever deadline
// the caller armed.
awaitable<void> srv_close_now(SrvTlsStream& s);
awaitable<void> srv_close_sequence(SrvTlsStream& s, SrvDeadline& g, std::chrono::milliseconds d);
// The close after a reply sent before `unread` bytes of the request's body
// were read: the close sequence, then what the sender still writes is read
// and dropped until it ends its half, stops sending for `body_read` or the
// body's own deadline passes. Closing with bytes unread would reset the
// connection, and the reset can take the reply away before the sender reads it.
awaitable<void> srv_linger_close(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b, std::uint64_t unread);
awaitable<bool> srv_write_response(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b, const LanResponse& r);

enum class SrvHeadEnd : std::uint8_t {
  Head,    // `head` holds it, its terminator at `term`, then what followed
  Quiet,   // the peer ended cleanly before a byte of a new request
  Failed,  // stalled, cut, too large or a read error
};

// Reads one request head under the deadline the caller armed for it. With
// `whole_from_first`, the deadline is armed anew at the first byte for the
// whole head.
awaitable<SrvHeadEnd> srv_read_head(SrvTlsStream& s, SrvDeadline& g, std::vector<std::uint8_t>& buf,
                                    std::optional<std::chrono::milliseconds> whole_from_first, std::string& head,
                                    std::size_t& term);

// Reads an ordinary body after the bytes that came with the head, within its
// whole-body deadline and its stall bound; false when it did not come whole.
awaitable<bool> srv_read_body(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b,
                              std::vector<std::uint8_t>& buf, LanRequest& req);

// --- The stream route (upload_stream.cpp) -----------------------------------

struct SrvStreamOutcome {
  std::optional<LanResponse> reply;  // none: close without a reply
  bool keep_alive = false;
  std::uint64_t unread = 0;  // declared body bytes not yet taken off the connection
};

// Serves "/upload-stream": admits the stream, then reads, checks and commits
// its frames as they come, never holding the body whole. `head_rest`: the
// body bytes that came with the head.
// `admitted` runs once the stream's session and token are found good. The
// blocks the stream holds in flight are taken from `budget` for its length;
// when it has no room the stream is answered 503 "busy" unread.
awaitable<SrvStreamOutcome> serve_upload_stream(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b,
                                             const LanRequest& req, crypto::Bytes head_rest, ServerState& state,
                                             detail_server::SrvBodyBudget& budget,
                                             const std::function<void()>& admitted);

// 503 "busy": the receiver holds all it may right now; the sender asks again.
LanResponse srv_busy_response();

// --- Connections (server_connection.cpp) ------------------------------------

// Accepts on `acc` until it closes or the server stops, handing each
// connection to its task, to a busy reply or to a plain close by the caps. A
// `companion` (the IPv6 listener beside an IPv4 one) takes loopback and
// link-local peers only and gives up at its first error.
awaitable<void> srv_accept_on(std::shared_ptr<ServerRuntime> rt, tcp::acceptor* acc, bool companion);

// --- The listeners (server_listeners.cpp) -----------------------------------

// Wakes the control loop.
void srv_signal_control(const std::shared_ptr<ServerRuntime>& rt);
void srv_close_listeners(ServerRuntime& rt, bool data_too);
// The first bind, the ready report, then the loops; on the runtime.
awaitable<void> srv_server_task(std::shared_ptr<ServerRuntime> rt);

}  // namespace qv::lan
