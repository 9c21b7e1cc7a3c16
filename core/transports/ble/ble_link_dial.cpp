// Dials: the dial itself, its watch, the dial policy, and the transfer
// reconnect that waits for a dialed link.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/ble_link_transport.h"

namespace qv::ble {

// Starts outgoing links and clears up after dials that bring none. ble_dial_peer applies the role
// rules inside role_, runs the resulting radio plan and asks the radio to connect; success means
// only that the request was taken. spawn_dial_watch belongs after it, as it reads the pending
// dial's number to guard that dial alone. ble_transfer_reconnect joins the two with a
// ConnectWaiter and sleeps until a link or the deadline wakes it. The closing methods choose the
// wire for a conn that a session may already be reading.
Status BleLink::ble_dial_peer(std::string_view peer_key, bool drain_peripheral) {
  const VisibilityMode mode = visibility();
  auto radio = this->radio();
  if (!radio) return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
  const std::string device = resolve_ble_peer_id(peer_key);
  const bool single_role = with_role([](const RoleState* rs) { return rs && !rs->both_roles; });
  if (drain_peripheral && single_role) {
    // Checked before the table is touched, so a refusal over a running transfer leaves the served
    // links as they were.
    auto served = with_role([](const RoleState* rs) { return rs->served_central_conns(); });
    for (const auto& conn : served)
      if (transfer_running_on_link(conn))
        return fail(ErrorKind::Transport, "a transfer is in progress on the inbound BLE link (preempt refused)");
  }
  const std::int64_t now = now_ms();
  sm::TableOutput out;
  std::vector<std::string> drained;
  Result<RadioPlan> plan = role_.with([&](auto& rs) -> Result<RadioPlan> {
    if (!rs) return fail(ErrorKind::Transport, "ble control plane not started (start_ble_control first)");
    if (drain_peripheral && !rs->both_roles) {
      for (const auto& [k, r] : rs->table.rows().rows()) {
        const bool live = r.state == BleLinkState::Up || r.state == BleLinkState::UpAuth ||
                          r.state == BleLinkState::Unproven;
        if (r.state == BleLinkState::Dialing || (live && !r.payload.inbound))
          return fail(ErrorKind::Transport, "a GATT role is already active (single-role rule)");
      }
      // The conn ids are gathered in a pass of their own, before the second loop ends those same
      // links in the table.
      for (const auto& live : rs->collect_live_links())
        if (live.inbound) drained.push_back(live.conn_id);
      for (const auto& live : rs->collect_live_links())
        if (live.inbound) rs->link_end_dial_hold(live.key, "drain-peripheral", now, out);
    }
    // fetch_add returns the old value, hence the +1: with the counter at 7 this dial is number 8.
    // A dial that the limits refuse still uses up its number.
    return rs->check_dial_limits(device, now, dial_no_.fetch_add(1) + 1, out);
  });
  // Flushed before the result is looked at, so table changes made on the way to a refusal are
  // passed on too.
  out.flush();
  if (!plan) return std::unexpected(plan.error());
  for (const auto& conn : drained) {
    forget_ble_conn(conn);
    clear_ble_conn_state(conn);
  }
  const auto beacon = current_advert_beacon();
  for (RadioStep step : *plan) {
    // The table has accepted the dial by now, so a failing step, like a failing connect below,
    // settles it before returning; the remaining steps are skipped.
    if (Status s = apply_radio_step(*radio, step, mode, beacon); !s) {
      settle_dial_without_link(peer_key);
      return s;
    }
  }
  if (Status s = radio->connect(std::string(peer_key)); !s) {
    settle_dial_without_link(peer_key);
    return s;
  }
  return {};
}

// Does nothing when no dial is pending any more. The dial number and pairing id are read now, so
// the watch stays tied to this dial whatever is started later.
void BleLink::spawn_dial_watch(std::string_view peer_key) {
  auto [pending, dial_no] = ble_role_dial_address(resolve_ble_peer_id(peer_key));
  if (!pending) return;
  spawn(run_ble_dial(weak_from_this(), std::string(peer_key), dial_no, pending_pairing_id_of(peer_key)));
}

// Waits twice, first for a connect result and then for the grace, and holds no strong reference
// during either. With a result wait of 15 s and a grace of 10 s, the dial's failure would be told
// about 25 s after the watch began.
boost::asio::awaitable<void> BleLink::run_ble_dial(std::weak_ptr<BleLink> weak, std::string key,
                                                   std::uint64_t dial_no, std::optional<std::string> pairing_id) {
  // The clock is lent by the core (or a test's fixture), which takes it back
  // only once the runtime this task runs on has ended: so it may be slept on
  // without holding the link.
  const WaitClock* clock = nullptr;
  std::uint64_t result_wait = 0;
  std::uint64_t grace = 0;
  std::uint64_t wake_at = 0;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = &self->deps_.context->clock();
    result_wait = self->core_timings().dial_result_wait_ms();
    grace = self->core_timings().dial_terminal_grace_ms();
    wake_at = clock->mono_ms() + result_wait;
  }
  co_await clock->sleep_until(wake_at);
  bool unwedged = false;
  {
    auto self = weak.lock();
    if (!self) co_return;
    // Resolved again after the wait, because the key may have been attributed to a device in the
    // meantime.
    const std::string device = self->resolve_ble_peer_id(key);
    auto [pending, no] = self->ble_role_dial_address(device);
    // The number tells this dial from a newer one to the same peer: a watch for dial 8 that finds
    // 9 pending leaves the role alone.
    if (pending && no == dial_no) {
      log::warn(kLinkLog,
                "dial produced no connect result; un-wedging the role but HOLDING the scan until the adapter reports "
                "this dial's terminal — a wire that still lands inside the grace is adopted",
                {{"peer", cut(key, 17)}, {"timeout_s", result_wait / 1000}, {"grace_s", grace / 1000},
                 {"hold_s", self->timings().dial_hold_release_ms / 1000}});
      self->end_link_disposition(key);
      unwedged = true;
    }
    wake_at = clock->mono_ms() + grace;
  }
  co_await clock->sleep_until(wake_at);
  auto self = weak.lock();
  if (!self) co_return;
  // The connect waiters time out on their own.
  const QvError timed_out{ErrorKind::Transport, "BLE dial timed out (no connect result)"};
  log::debug(kLinkLog, timed_out.text, {{"peer", cut(key, 17)}});
  self->fail_timed_out_dial(key, pairing_id, unwedged, timed_out);
  if (self->deps_.on_dial_timed_out) self->deps_.on_dial_timed_out(key, timed_out);
}

bool BleLink::may_dial_peer(std::string_view device_id) const {
  // The unpair guard and a revocation always win; a running transfer only
  // vouches for a peer that is neither.
  if (trust().is_unpaired(device_id)) return false;
  if (trust().is_revoked(device_id)) return false;
  if (trust().transfer_vouches(device_id)) return true;
  // Any known tier will do; a peer without one may be dialed only while a transfer vouches for it.
  return trust().peer_tier(device_id).has_value();
}

// Yields the id of a conn to the device, either one that is already up or one that this call
// dials.
boost::asio::awaitable<Result<std::string>> BleLink::ble_transfer_reconnect(std::chrono::milliseconds timeout,
                                                                            std::string device_id) {
  // A remembered handle counts only while a conn still stands behind it; otherwise a new dial is
  // made.
  if (auto handle = lookup_ble_handle(device_id); handle && ble_conn_for_handle(*handle)) co_return *handle;
  auto address = reconnect_peer_get(device_id);
  if (!address)
    co_return fail(ErrorKind::Transport,
                   fmt::format("ble transfer reconnect to {}: no known BLE transport address to dial (peer not sighted "
                               "since pairing)",
                               device_id));
  auto waiter = std::make_shared<ConnectWaiter>();
  // In the map before the dial starts, so a link that comes up at once finds its waiter.
  waiters_.with([&](auto& m) { m.insert_or_assign(device_id, waiter); });
  auto remove_waiter = [&] {
    waiters_.with([&](auto& m) {
      // The map keeps one waiter per device and a later call replaces an earlier one. The pointer
      // comparison stops the earlier call from removing its successor's entry as it ends.
      if (auto it = m.find(device_id); it != m.end() && it->second == waiter) m.erase(it);
    });
  };
  // follow_up_central looks this note up to learn which peer the link was dialed for, so it has to
  // exist before the dial.
  reconnect_dialed_note(device_id, *address);
  if (Status s = ble_dial_peer(*address, false); !s) {
    remove_waiter();
    co_return std::unexpected(s.error());
  }
  spawn_dial_watch(*address);
  const std::uint64_t dial_no = ble_role_dial_address(device_id).second;
  // The timeout counts from here, after the dial request: at clock 5000 with a timeout of 30000 ms
  // the deadline is 35000.
  const std::uint64_t deadline = deps_.context->clock().mono_ms() + static_cast<std::uint64_t>(timeout.count());
  // The deadline is one more writer of the waiter's state, so one wait on it
  // covers both the link and the timeout, without holding a thread.
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex,
      [](const WaitClock* clock, std::uint64_t at, std::weak_ptr<ConnectWaiter> w) -> boost::asio::awaitable<void> {
        co_await clock->sleep_until(at);
        // Publishes only while the waiter is still waiting, so a link that came first is not
        // turned into a timeout. The weak pointer lets a finished waiter go while this timer
        // sleeps on.
        if (auto live = w.lock(); live && live->state.get() == kWaiterWaiting) live->state.publish(kWaiterTimedOut);
      }(&deps_.context->clock(), deadline, waiter),
      boost::asio::detached);
  auto sub = waiter->state.subscribe();
  // The state is tested before each wait, so a link that arrived before the subscription is not
  // missed. Any wake other than a change leaves the loop and, unless the waiter has fired, is
  // reported as a timeout.
  while (waiter->state.get() == kWaiterWaiting) {
    if (co_await sub.changed() != platform::WatchWake::Changed) break;
  }
  remove_waiter();
  if (waiter->state.get() != kWaiterFired) {
    auto [pending, no] = ble_role_dial_address(device_id);
    // Ends the dial only if it is still the one started here; a newer dial to the device goes on.
    if (pending && no == dial_no) end_link_disposition(*address);
    co_return fail(ErrorKind::Transport, fmt::format("ble transfer reconnect to {} timed out", device_id));
  }
  auto conn = waiter->conn.with([](const auto& c) { return c; });
  if (!conn) co_return fail(ErrorKind::Transport, "ble reconnect: connected event carried no conn id");
  co_return *conn;
}

boost::asio::awaitable<std::shared_ptr<ports::ControlTransport>> BleLink::ble_wire_for_conn(
    std::string device_id, std::shared_ptr<ports::BleRawConnection> raw) {
  // The post-pairing session's wire, when one serves the peer's conn: waited
  // for on the clock, so no thread blocks while it comes.
  const std::string conn_id = raw ? raw->conn_id() : lookup_ble_handle(device_id).value_or("");
  // An entry can exist before its wire does, and it is the entry that makes waiting worthwhile.
  const bool serving = post_pairing_.with([&](const auto& m) { return m.contains(conn_id); });
  if (serving) {
    const std::uint64_t deadline = deps_.context->clock().mono_ms() + timings().post_pairing_wire_wait_ms;
    for (;;) {
      auto wire = post_pairing_.with([&](const auto& m) -> std::shared_ptr<ports::ControlTransport> {
        auto it = m.find(conn_id);
        return it == m.end() ? nullptr : it->second.wire;
      });
      // The listener stays the conn's reader; the send reads through it.
      if (wire) co_return claim_post_pairing_wire(conn_id, std::move(wire));
      const std::uint64_t now = deps_.context->clock().mono_ms();
      if (now >= deadline) break;
      // Polls in steps of 100 ms, cut off at the deadline: from 1000 with a deadline of 1250 it
      // wakes at 1100, 1200 and 1250, and looks for the wire once more before giving up.
      co_await deps_.context->clock().sleep_until(std::min(deadline, now + 100));
    }
  }
  // Reached when no session serves the conn or its wire did not come in time. A caller that passed
  // no raw connection gets null.
  if (!raw) co_return nullptr;
  // The proven link's loop stays the conn's one reader, as the listener does.
  if (serves_proven_link(*raw)) co_return claim_post_pairing_wire(conn_id, make_plain_ble_wire(raw));
  co_return make_plain_ble_wire(std::move(raw));
}

// Creates the entry if needed and makes sure it has a stop object, but keeps an existing one, so a
// stop handed out earlier stays connected to the entry. Setting the wire is what ends the polling
// in ble_wire_for_conn.
void BleLink::set_post_pairing_wire(std::string_view conn_id, std::shared_ptr<ports::ControlTransport> wire) {
  post_pairing_.with([&](auto& m) {
    auto& e = m[std::string(conn_id)];
    if (!e.cancel) e.cancel = std::make_shared<PostPairingStop>();
    e.wire = std::move(wire);
  });
}

}  // namespace qv::ble
