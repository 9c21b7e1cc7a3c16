/*
 * Accepts control connections from a primary listener and an optional IPv6 twin, and starts one
 * task per connection on a strand of its own. Each pass of control_accept_loop checks for
 * shutdown, then for a re-bind request, then either re-binds a missing primary or waits one tick
 * in accept_once. What that wait yields goes through admit, which asks the pre-admission gate for
 * a ticket and then routes, parks or drops the connection. The health cell is the link between
 * passes: it supplies the re-bind target and the twin's port, so it must hold the current address
 * before either is used.
 */
#include "core/services/sessions/receiver/control_accept_loop.h"

#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/services/sessions/receiver/receiver_log_internal.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/transports/lan/control_net.h"

namespace qv::sessions {
namespace detail_control_accept {

namespace asio = boost::asio;
using std::chrono::milliseconds;

using detail_receiver_log::emit;

class LanAcceptSource final : public ControlAcceptSource {
 public:
  explicit LanAcceptSource(std::unique_ptr<lan::ControlListener> l) : listener_(std::move(l)) {}
  Result<ports::SocketEndpoint> local_addr() const override { return listener_->local_addr(); }
  asio::awaitable<Result<AcceptedControl>> accept() override {
    auto r = co_await listener_->accept_control_stream();
    if (!r) co_return std::unexpected(r.error());
    // from_twin stays false here because a source does not know its role; accept_once sets it
    // according to which source the connection came from.
    co_return AcceptedControl{std::move(r->stream), r->peer, r->local, false};
  }

 private:
  std::unique_ptr<lan::ControlListener> listener_;
};

// Gives log lines a number for the kind of address, so they can carry it in place of the peer's
// address.
int scope_of(const asio::ip::address& a) { return int(platform::classify_ip_scope(a)); }

// The health cell's text address as a socket address; none when it holds no
// address or one that does not parse.
std::optional<ports::SocketEndpoint> health_endpoint(const ports::ListenerHealth& h) {
  auto a = h.addr();
  if (!a) return std::nullopt;
  // The error_code overload makes malformed text an ordinary empty result; the overload without it
  // would throw into the accept loop.
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(a->ip, ec);
  if (ec) return std::nullopt;
  return ports::SocketEndpoint(ip, a->port);
}

void store_health(ports::ListenerHealth& h, const ports::SocketEndpoint& a) {
  h.set_addr(ports::ListenerAddr{a.address().to_string(), a.port()});
}

std::unique_ptr<ControlAcceptSource> bind_twin(const ControlAcceptConfig& cfg) {
  auto addr = health_endpoint(*cfg.health);
  if (!addr || !addr->address().is_v4() || !addr->address().to_v4().is_unspecified()) return nullptr;
  const ports::SocketEndpoint twin(asio::ip::address_v6::any(), addr->port());
  auto bound = cfg.bind(twin);
  if (!bound) {
    emit(log::Level::Debug, fmt::format("no IPv6 control listener at {}, IPv4 only: {}", lan::socket_addr_text(twin), bound.error().text));
    return nullptr;
  }
  return std::move(*bound);
}

asio::awaitable<void> timer_sleep(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A connection's place before its owner takes it, as its eviction sees it.
// Touched only on the connection's strand.
struct WaitingPlace {
  asio::cancellation_signal evict;
  // Cleared by the ticket's release callback, after which an eviction request does nothing.
  std::atomic<bool> waiting{true};
  // Cleared by the completion handler that admit gives to co_spawn.
  std::atomic<bool> running{true};
};

struct Tick {};
struct PrimaryError {
  QvError error;
};
using Outcome = std::variant<Tick, PrimaryError, AcceptedControl>;

// An accept as a value a parallel group can hold.
asio::awaitable<std::optional<Result<AcceptedControl>>> accept_on(ControlAcceptSource* source) {
  auto got = co_await source->accept();
  co_return std::optional<Result<AcceptedControl>>(std::move(got));
}

asio::awaitable<void> tick_end(asio::steady_timer* timer) { co_await timer->async_wait(asio::use_awaitable); }

// What one wait gave, in the order it came: each connection accepted, or the
// primary's error when its accept ended first; a Tick when nothing came. An
// accept is cancelled when another wait wins, but it may have taken a
// connection off its listener by then and finish with it anyway: that
// connection is kept (operator|| would drop it, closing a dial that had
// already succeeded). The error a cancelled accept ends with is the cancel's,
// and is dropped.
asio::awaitable<std::vector<Outcome>> accept_once(ControlAcceptSource& primary, std::unique_ptr<ControlAcceptSource>& twin,
                                                  milliseconds tick) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, tick);
  std::vector<Outcome> out;
  // A failing twin sits out until the next accept; its error is dropped.
  auto keep = [&out](std::optional<Result<AcceptedControl>>& got, bool first, bool from_twin) {
    if (!got) return;
    if (got->has_value()) {
      (*got)->from_twin = from_twin;
      out.emplace_back(std::move(**got));
    } else if (first && !from_twin) {
      out.emplace_back(PrimaryError{got->error()});
    }
  };
  if (!twin) {
    // An accept that returns an error still counts as a success here, because success means only
    // that no exception was thrown, so a listener error ends the wait at once. The group completes
    // after both operations have ended, the cancelled one included, so the raw pointers to the
    // source and the timer stay valid throughout.
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, accept_on(&primary), asio::deferred),
                                                        asio::co_spawn(ex, tick_end(&timer), asio::deferred));
    auto [order, primary_threw, got, tick_threw] =
        co_await std::move(race).async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
    (void)tick_threw;
    // An accept that throws does not end the group. The timer does, and the round is reported as a
    // Tick, not as a PrimaryError.
    if (!primary_threw) keep(got, order[0] == 0, false);
  } else {
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, accept_on(&primary), asio::deferred),
                                                        asio::co_spawn(ex, accept_on(twin.get()), asio::deferred),
                                                        asio::co_spawn(ex, tick_end(&timer), asio::deferred));
    auto [order, primary_threw, from_primary, twin_threw, from_twin, tick_threw] =
        co_await std::move(race).async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
    (void)tick_threw;
    // order lists the operations by completion. If the twin wins and the cancelled primary still
    // ends with a connection, order begins 1, 0 and the twin's connection is put out first, then
    // the primary's. Index 2 is the timer and adds nothing.
    for (const auto i : order) {
      if (i == 0 && !primary_threw) keep(from_primary, order[0] == 0, false);
      if (i == 1 && !twin_threw) keep(from_twin, order[0] == 1, true);
    }
  }
  if (out.empty()) out.emplace_back(Tick{});
  co_return out;
}


// A connection over the caps asks for a place again each accept tick until
// its wait is spent; its peer's first line waits unread meanwhile.
asio::awaitable<void> wait_for_place(ControlRouter route, std::function<std::optional<PreAdmissionGate::Ticket>()> enter,
                                     std::shared_ptr<std::atomic<std::size_t>> over_cap, ControlSleeper sleep,
                                     std::chrono::milliseconds tick, std::chrono::milliseconds bound,
                                     AcceptedControl conn) {
  // The parameters are held by value because this coroutine runs on after admit has returned.
  std::optional<PreAdmissionGate::Ticket> ticket;
  // At least 1 ms, so that a zero tick cannot keep the loop below from advancing.
  const milliseconds step = std::max(tick, milliseconds(1));
  // Sleeps before asking, since admit has just been refused. With a step of 200 ms and a bound of
  // 500 ms it sleeps 200, 200 and 100 ms and asks after each; a bound of zero never asks.
  for (milliseconds waited{0}; !ticket && waited < bound; waited += step) {
    co_await sleep(std::min(step, bound - waited));
    ticket = enter();
  }
  // The waiting slot is given back before routing, so the count covers only connections still
  // without a place.
  over_cap->fetch_sub(1);
  if (!ticket) {
    emit(log::Level::Debug, "control accept: connection over the cap — no place came, closed",
         {"scope", scope_of(conn.peer.address())}, {"port", conn.peer.port()});
    co_return;
  }
  // Awaited here, not spawned, so the route stays on this connection's strand and the eviction
  // signal still reaches it.
  co_await route(std::move(conn), std::move(*ticket));
}

// Routes an accepted connection once it holds a place: at once, or after
// waiting unread for one (over the caps, while fewer than
// kMaxOverCapWaiting wait), else it is closed.
void admit(const ControlAcceptConfig& cfg, const asio::any_io_executor& ex,
           const std::shared_ptr<std::atomic<std::size_t>>& over_cap, const ControlSleeper& sleep,
           AcceptedControl conn) {
  const auto peer_ip = conn.peer.address();
  auto strand = asio::make_strand(cfg.connections ? cfg.connections : ex);
  auto place = std::make_shared<WaitingPlace>();
  // Closing a connection to make room cancels its task, on its strand, and
  // only while it still waits: once its ticket is released it belongs to its
  // owner, and once its task ended there is nothing to cancel.
  auto evict = [strand, place] {
    asio::post(strand, [place] {
      // Both flags are read inside the posted handler, because the ticket may be released or the
      // task may end between the eviction request and this point.
      if (place->waiting && place->running) place->evict.emit(asio::cancellation_type::terminal);
    });
  };
  // Captures everything by value, since wait_for_place may call it many times after admit has
  // returned. A refused attempt never runs the release callback, so waiting stays true for the
  // next one.
  auto enter = [gate = cfg.gate, peer_ip, evict, place] {
    return gate->try_enter(peer_ip, evict, [place] { place->waiting = false; });
  };
  auto ticket = enter();
  // The counter is touched only when there is no ticket. fetch_add returns the earlier value, so 0
  // to 15 may wait; a connection that reads 16 is refused and its increment is undone below.
  const bool wait = !ticket && over_cap->fetch_add(1) < kMaxOverCapWaiting;
  if (!ticket && !wait) {
    over_cap->fetch_sub(1);
    emit(log::Level::Debug, "control accept: connection over the cap — dropped", {"scope", scope_of(peer_ip)},
         {"port", conn.peer.port()});
    return;
  }
  emit(log::Level::Debug, ticket ? "control accept: connection" : "control accept: connection over the cap — waiting",
       {"scope", scope_of(peer_ip)}, {"port", conn.peer.port()}, {"v6", peer_ip.is_v6()});
  // This only creates the awaitable; its coroutine body starts when co_spawn runs it on the
  // strand.
  auto task = ticket ? cfg.route(std::move(conn), std::move(*ticket))
                     : wait_for_place(cfg.route, std::move(enter), over_cap, sleep, cfg.bounds.accept_tick,
                                      cfg.over_cap_wait, std::move(conn));
  // The handler's copy of place keeps the cancellation signal alive for as long as the task runs.
  // It ignores the exception, so a failing route ends its own connection and not the loop.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(place->evict.slot(), [place](std::exception_ptr) { place->running = false; }));
}

}  // namespace detail_control_accept

std::unique_ptr<ControlAcceptSource> lan_accept_source(std::unique_ptr<lan::ControlListener> listener) {
  return std::make_unique<detail_control_accept::LanAcceptSource>(std::move(listener));
}

void PreAdmissionGate::Ticket::release() {
  // Moving gate_ out leaves it null, so an explicit release followed by the destructor leaves the
  // room once.
  if (auto g = std::move(gate_)) g->room_.leave(id_);
  gate_.reset();
  if (auto done = std::move(on_release_)) done();
  // A moved-from std::function is in an unspecified state, so it is cleared to leave a later
  // release nothing to run.
  on_release_ = nullptr;
}

std::optional<PreAdmissionGate::Ticket> PreAdmissionGate::try_enter(const boost::asio::ip::address& peer,
                                                                    lan::ConnectionRoom::Evict evict,
                                                                    std::function<void()> on_release) {
  // The key is the address without the port, so all connections from one address share a per-peer
  // count.
  auto id = room_.enter(peer.to_string(), !peer.is_loopback(), std::move(evict));
  if (!id) return std::nullopt;
  Ticket t;
  // The ticket shares ownership of the gate, so it can be released after the loop has ended. This
  // requires the gate itself to be held by a shared_ptr.
  t.gate_ = shared_from_this();
  t.id_ = *id;
  t.on_release_ = std::move(on_release);
  return t;
}

std::chrono::milliseconds rebind_backoff(std::uint32_t failures, const SessionTimeouts& bounds) {
  if (failures == 0) return std::chrono::milliseconds(0);
  auto wait = bounds.rebind_backoff_first;
  // With a first wait of 1 s and a cap of 8 s, four failures double it three times, to 8 s.
  // Stopping at the cap keeps a large failure count from overflowing the wait, and the final min
  // trims a doubling that overshoots.
  for (std::uint32_t i = 1; i < failures && wait < bounds.rebind_backoff_cap; ++i) wait *= 2;
  return std::min(wait, bounds.rebind_backoff_cap);
}

bool twin_admits(const boost::asio::ip::address& peer) {
  if (!peer.is_v6()) return false;
  const auto v6 = peer.to_v6();
  return v6.is_loopback() || v6.is_link_local();
}

boost::asio::awaitable<std::string> control_accept_loop(ControlAcceptConfig cfg) {
  using namespace detail_control_accept;
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto sleep = cfg.sleep ? cfg.sleep : ControlSleeper(timer_sleep);
  const auto slice = cfg.bounds.accept_tick;
  // A null listener is accepted: the first pass treats it as a dead one and binds at the health
  // address.
  std::unique_ptr<ControlAcceptSource> primary = std::move(cfg.listener);
  std::unique_ptr<ControlAcceptSource> twin = bind_twin(cfg);
  std::uint32_t accept_errors = 0;
  std::uint32_t rebind_failures = 0;
  // Shared because connections waiting for a place may outlive the loop.
  auto over_cap = std::make_shared<std::atomic<std::size_t>>(0);
  {
    auto addr = health_endpoint(*cfg.health);
    const bool wildcard = addr && addr->address().is_unspecified();
    emit(log::Level::Debug, "control accept loop: serving", {"port", addr ? std::to_string(addr->port()) : std::string("none")},
                {"wildcard", wildcard},
                {"v6_twin", twin != nullptr});
  }
  std::string why;
  for (;;) {
    if (cfg.shutdown->load(std::memory_order_acquire)) {
      why = "shutdown";
      break;
    }
    if (cfg.health->take_rebind_requested()) {
      // With the primary gone and the failure count at zero, the requested re-bind is tried in
      // this same pass without a wait.
      primary.reset();
      accept_errors = 0;
      rebind_failures = 0;
    }
    if (!primary) {
      twin.reset();
      auto target = health_endpoint(*cfg.health);
      if (!target) {
        emit(log::Level::Debug, "control accept loop: no rebind target — stopping");
        why = "no rebind target";
        break;
      }
      auto left = rebind_backoff(rebind_failures, cfg.bounds);
      bool stopped = false;
      for (;;) {
        // Checked before the remaining time, so a shutdown during the last slice is noticed before
        // another bind. A wait of 1000 ms with a 200 ms slice makes five sleeps and six checks.
        if (cfg.shutdown->load(std::memory_order_acquire)) {
          stopped = true;
          break;
        }
        if (left.count() <= 0) break;
        const auto step = std::min(slice, left);
        co_await sleep(step);
        left -= step;
      }
      if (stopped) {
        why = "shutdown during rebind backoff";
        break;
      }
      auto bound = cfg.bind(*target);
      if (!bound) {
        // Saturates, because wrapping round to zero would remove the back-off.
        rebind_failures = rebind_failures == UINT32_MAX ? rebind_failures : rebind_failures + 1;
        emit(log::Level::Debug, fmt::format("control listener re-bind {} failed: {}", lan::socket_addr_text(*target),
                                        bound.error().text));
        // Going round the outer loop reads the health address again, so the next attempt follows a
        // changed target.
        continue;
      }
      primary = std::move(*bound);
      // Must come before bind_twin, which takes its port from the health cell. If local_addr
      // fails, the cell keeps its earlier address.
      if (auto a = primary->local_addr()) store_health(*cfg.health, *a);
      emit(log::Level::Debug, fmt::format("control listener re-bound at {}", lan::socket_addr_text(*target)));
      twin = bind_twin(cfg);
      accept_errors = 0;
      rebind_failures = 0;
      continue;
    }
    auto outcomes = co_await accept_once(*primary, twin, cfg.bounds.accept_tick);
    for (auto& outcome : outcomes) {
      if (std::holds_alternative<Tick>(outcome)) continue;
      if (auto* e = std::get_if<PrimaryError>(&outcome)) {
        accept_errors = accept_errors == UINT32_MAX ? accept_errors : accept_errors + 1;
        const bool dead = accept_errors >= kAcceptErrorsBeforeDead;
        emit(log::Level::Debug, "control accept: error", {"errors", accept_errors},
                    {"of", kAcceptErrorsBeforeDead},
                    {"dead", dead},
                    {"error", e->error.text});
        // Outcomes left in this batch are still handled, since each connection owns its stream.
        // Two errors, a connection and three more errors count 1, 2, 0, 1, 2, 3, so only the last
        // one drops the listener.
        if (dead) primary.reset();
        continue;
      }
      auto conn = std::get<AcceptedControl>(std::move(outcome));
      const auto peer_ip = conn.peer.address();
      if (conn.from_twin) {
        if (!twin_admits(peer_ip)) {
          emit(log::Level::Debug, "control accept: v6 twin connection not admitted — dropped", {"scope", scope_of(peer_ip)}, {"port", conn.peer.port()});
          continue;
        }
      } else {
        // Only a primary connection clears the count; ticks and twin connections say nothing about
        // the primary's health.
        accept_errors = 0;
      }
      admit(cfg, ex, over_cap, sleep, std::move(conn));
    }
  }
  // Connection tasks already started are not cancelled here; they run on independently of the
  // loop.
  emit(log::Level::Debug, "control accept loop: exited", {"why", why});
  co_return why;
}

}  // namespace qv::sessions
