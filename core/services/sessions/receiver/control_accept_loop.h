// The receiver's control accept task: it owns the control listener (and an
// IPv6 twin on [::] that admits only loopback and link-local peers), hands
// each connection to its own routing task, re-binds with a capped back-off
// when the listener dies or a re-bind is requested, and ends on shutdown.
//
// Connections are counted until they are handed to their owner: at most 64
// at once, 8 per non-loopback peer address. At the cap a newcomer from an
// address holding fewer is let in by closing the oldest waiting connection of
// the address holding the most. Otherwise it waits unread for a place, up to
// over_cap_wait (so many sends at once from one address all get in as the
// first ones hand their connections over), 16 such at once; any more, and
// any that waited in vain, are closed.
//
// The task runs on the core runtime; its waits are timers of at most one
// tick (200 ms), so shutdown and re-bind requests are seen within a tick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/listener_health.h"
#include "core/ports/transports/raw_stream.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/transports/lan/connection_room.h"

namespace qv::lan {
class ControlListener;
}

namespace qv::sessions {

// One accepted control connection.
struct AcceptedControl {
  std::unique_ptr<ports::RawStream> stream;
  ports::SocketEndpoint peer;
  std::optional<ports::SocketEndpoint> local;
  bool from_twin = false;
};

// A bound control listener as the loop uses it.
class ControlAcceptSource {
 public:
  virtual ~ControlAcceptSource() = default;
  // Transport "control local_addr: {}".
  virtual Result<ports::SocketEndpoint> local_addr() const = 0;
  // Transport "accept control: {}". Cancellable.
  virtual boost::asio::awaitable<Result<AcceptedControl>> accept() = 0;
};

std::unique_ptr<ControlAcceptSource> lan_accept_source(std::unique_ptr<lan::ControlListener> listener);

// Binds a listener at an address (Transport "bind control {}: {}").
using ControlBinder = std::function<Result<std::unique_ptr<ControlAcceptSource>>(const ports::SocketEndpoint&)>;

inline constexpr std::size_t kMaxPreAdmissionConnections = 64;
inline constexpr std::size_t kMaxPreAdmissionPerPeer = 8;
// Connections over the caps that wait unread for a place at once; any more
// are closed at accept.
inline constexpr std::size_t kMaxOverCapWaiting = 16;

// Counts connections that no owner has taken yet, in the room the data
// server keeps for its own unproven connections: at the cap a newcomer takes
// the place of the oldest waiting connection of the address holding the
// most, so peers that hold places without using them cannot shut a real
// sender out. Thread-safe.
class PreAdmissionGate : public std::enable_shared_from_this<PreAdmissionGate> {
 public:
  explicit PreAdmissionGate(std::size_t total = kMaxPreAdmissionConnections,
                            std::size_t per_peer = kMaxPreAdmissionPerPeer)
      : room_({total, per_peer, total}) {}

  // A place held for one connection; releasing (or dropping) frees it, and
  // from then on the connection is never closed to make room.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept
        : gate_(std::move(o.gate_)), id_(o.id_), on_release_(std::move(o.on_release_)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      release();
      gate_ = std::move(o.gate_);
      id_ = o.id_;
      on_release_ = std::move(o.on_release_);
      return *this;
    }
    ~Ticket() { release(); }
    void release();

   private:
    friend class PreAdmissionGate;
    std::shared_ptr<PreAdmissionGate> gate_;
    lan::ConnectionRoom::Id id_ = 0;
    std::function<void()> on_release_;
  };

  // None when the connection must be refused. Loopback peers count only
  // towards the total. `evict` closes this connection when a newcomer takes
  // its place (called from whichever thread admits the newcomer, before the
  // newcomer's try_enter returns); `on_release` runs once when the ticket is
  // released or dropped.
  std::optional<Ticket> try_enter(const boost::asio::ip::address& peer, lan::ConnectionRoom::Evict evict = {},
                                  std::function<void()> on_release = {});
  std::size_t held() const { return room_.waiting(); }

 private:
  lan::ConnectionRoom room_;
};

// Consecutive primary accept errors after which the listener counts as dead.
inline constexpr std::uint32_t kAcceptErrorsBeforeDead = 3;

// Waits (a steady timer unless a test puts its own).
using ControlSleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
// The per-connection task; it releases the ticket when it hands the
// connection to its owner.
using ControlRouter = std::function<boost::asio::awaitable<void>(AcceptedControl, PreAdmissionGate::Ticket)>;

struct ControlAcceptConfig {
  std::unique_ptr<ControlAcceptSource> listener;  // the primary, already bound
  ControlBinder bind;
  std::shared_ptr<ports::ListenerHealth> health;
  std::shared_ptr<std::atomic<bool>> shutdown;
  ControlRouter route;
  std::shared_ptr<PreAdmissionGate> gate;
  SessionTimeouts bounds;  // accept_tick, rebind_backoff_first, rebind_backoff_cap
  // A connection over the caps waits unread this long for a place, asking
  // again each accept tick, before it is closed.
  std::chrono::milliseconds over_cap_wait{10'000};
  ControlSleeper sleep;
  // Where each connection's task runs, on a strand of its own (empty: the
  // loop's own executor). The task races waits against each other (a line, a
  // verdict, a timer): on a pool of threads without a strand two could finish
  // at once, and the winner's cancel of the other would run beside it.
  boost::asio::any_io_executor connections;
};

// Runs until shutdown or until no address is left to re-bind; gives why it
// ended: "shutdown", "no rebind target" or "shutdown during rebind backoff".
boost::asio::awaitable<std::string> control_accept_loop(ControlAcceptConfig config);

// The wait before a re-bind after `failures` failed ones: 0, then the first
// back-off, doubling up to the cap (0, 1, 2, 4, 8, 8, ... s).
std::chrono::milliseconds rebind_backoff(std::uint32_t failures, const SessionTimeouts& bounds);

// The twin routes only IPv6 loopback (::1) and link-local (fe80::/10) peers.
bool twin_admits(const boost::asio::ip::address& peer);

}  // namespace qv::sessions
