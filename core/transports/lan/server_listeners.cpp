// The listeners on the runtime's control strand: the first bind and its
// report, the IPv6 companion, the control loop that re-binds on request or
// after repeated accept errors, and the sweeper beside them.
#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/transports/lan/lan_names.h"
#include "core/transports/lan/server_runtime_internal.h"

namespace qv::lan {

namespace {

// Opens a listening socket on `ep`. One error code runs through the whole chain, so the first step
// that fails skips the rest, and its message becomes the Transport error after the half-open
// socket is closed.
template <class Executor>
Result<tcp::acceptor> srv_bind(const Executor& exec, const tcp::endpoint& ep, bool v6_only, int backlog) {
  tcp::acceptor a(exec);
  error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec) {
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec && v6_only) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(backlog, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return fail(ErrorKind::Transport, ec.message());
  }
  return a;
}

std::string srv_endpoint_text(const tcp::endpoint& ep) {
  ports::ListenerAddr a{ep.address().to_string(), ep.port()};
  return a.to_string();
}

void srv_open_companion(const std::shared_ptr<ServerRuntime>& rt, const tcp::endpoint& recorded) {
  if (!recorded.address().is_v4() || !recorded.address().to_v4().is_unspecified()) return;
  tcp::endpoint v6ep(asio::ip::address_v6::any(), recorded.port());
  auto a = srv_bind(*rt->control, v6ep, true, kV6Backlog);
  if (!a) {
    log::debug(kLanWireLogTarget,
               fmt::format("no IPv6 data listener at {}, IPv4 only: {}", srv_endpoint_text(v6ep), a.error().text));
    return;
  }
  rt->v6.emplace(std::move(*a));
  asio::co_spawn(*rt->control, srv_accept_on(rt, &*rt->v6, true), asio::detached);
}

// Waits on the control signal until it is cancelled or `d` passes; true when
// the stop came meanwhile.
awaitable<void> srv_wait_signal(std::shared_ptr<ServerRuntime> rt, std::chrono::milliseconds d) {
  rt->signal->expires_after(d);
  error_code ec;
  // A cancel and a timeout both just resume here without throwing, and `ec` is not passed on, so
  // callers must look at the runtime's flags again afterwards.
  co_await rt->signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> srv_sweeper(std::shared_ptr<ServerRuntime> rt) {
  const WaitClock& clock = *rt->clock;
  for (;;) {
    if (rt->stopped) co_return;
    rt->state->sweep_retained();
    const auto interval = static_cast<std::uint64_t>(rt->bounds.sweep_interval.count());
    co_await clock.sleep_until(clock.mono_ms() + interval);
  }
}

// Each pass either binds or waits. An empty `rt->data` is what asks for a bind, so closing the
// listener is enough to have the next pass open it again.
awaitable<void> srv_control_loop(std::shared_ptr<ServerRuntime> rt) {
  auto recorded_addr = [&]() -> std::optional<tcp::endpoint> {
    auto a = rt->health->addr();
    if (!a) return std::nullopt;
    error_code ec;
    auto ip = asio::ip::make_address(a->ip, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(ip, a->port);
  };
  for (;;) {
    if (rt->stopped) break;
    bool rebind = false;
    if (rt->health->take_rebind_requested()) {
      srv_close_listeners(*rt, true);
      rt->accept_errors = 0;
      rt->rebind_failures = 0;
      rebind = true;
    } else if (!rt->data) {
      rebind = true;
    }
    if (rebind) {
      // The companion goes too, since it is opened anew after the data listener is back.
      srv_close_listeners(*rt, false);
      auto ep = recorded_addr();
      if (!ep) break;
      const auto delay = rebind_delay(rt->rebind_failures, rt->bounds.rebind_unit);
      if (delay.count() > 0) {
        co_await srv_wait_signal(rt, delay);
        if (rt->stopped) break;
      }
      auto a = srv_bind(*rt->control, *ep, ep->address().is_v6(), kDataBacklog);
      if (!a) {
        // Held at the maximum, as wrapping to zero would make a long run of failures look like
        // none. `rt->data` is still empty, so the next pass tries again.
        rt->rebind_failures = rt->rebind_failures == UINT32_MAX ? UINT32_MAX : rt->rebind_failures + 1;
        continue;
      }
      rt->data.emplace(std::move(*a));
      asio::co_spawn(*rt->control, srv_accept_on(rt, &*rt->data, false), asio::detached);
      srv_open_companion(rt, *ep);
      rt->accept_errors = 0;
      rt->rebind_failures = 0;
      continue;
    }
    rt->rebind_mark = false;
    // Checked before waiting because a cancel only ends a wait already pending; a wake that came
    // earlier would otherwise go unnoticed.
    if (!rt->health->take_wake()) {
      co_await srv_wait_signal(rt, std::chrono::hours(24 * 365));
    }
    if (rt->stopped) break;
    if (rt->health->take_wake()) rt->rebind_mark = true;
    // Set by a wake or by the accept loop at its third error in a row (1 and 2 are retried, 3 > 2
    // is not). The request is consumed here because emptying `rt->data` already brings the
    // re-bind.
    if (rt->rebind_mark) {
      rt->health->take_rebind_requested();
      error_code ec;
      if (rt->data) {
        rt->data->close(ec);
        rt->data.reset();
      }
    }
  }
  srv_close_listeners(*rt, true);
}

}  // namespace

void srv_signal_control(const std::shared_ptr<ServerRuntime>& rt) {
  if (rt->signal) rt->signal->cancel();
}

// With `data_too` false only the IPv6 companion is closed. Empty slots are skipped, so repeated
// calls do no harm.
void srv_close_listeners(ServerRuntime& rt, bool data_too) {
  error_code ec;
  if (rt.v6) {
    rt.v6->close(ec);
    rt.v6.reset();
  }
  if (data_too && rt.data) {
    rt.data->close(ec);
    rt.data.reset();
  }
}

awaitable<void> srv_server_task(std::shared_ptr<ServerRuntime> rt) {
  auto a = srv_bind(*rt->control, rt->requested, rt->requested.address().is_v6(), kDataBacklog);
  if (!a) {
    rt->ready.set_value(fail(ErrorKind::Transport,
                             fmt::format("bind data {}: {}", srv_endpoint_text(rt->requested), a.error().text)));
    co_return;
  }
  error_code ec;
  // Asked of the socket because a requested port 0 is replaced by one the system picks; re-binds
  // then reuse that real port.
  auto local = a->local_endpoint(ec);
  if (ec) {
    rt->ready.set_value(fail(ErrorKind::Transport, fmt::format("local_addr: {}", ec.message())));
    co_return;
  }
  ports::ListenerAddr bound{local.address().to_string(), local.port()};
  // Recorded before the control loop runs, which ends if it finds no address to re-bind to.
  rt->health->set_addr(bound);
  rt->data.emplace(std::move(*a));
  rt->ready.set_value(bound);
  asio::co_spawn(*rt->control, srv_sweeper(rt), asio::detached);
  asio::co_spawn(*rt->control, srv_accept_on(rt, &*rt->data, false), asio::detached);
  srv_open_companion(rt, local);
  co_await srv_control_loop(rt);
}

}  // namespace qv::lan
