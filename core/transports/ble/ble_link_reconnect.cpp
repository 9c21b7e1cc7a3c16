// Auto-reconnect: the reconnect state of each known peer, the burst that
// redials a lost link with backoff (woken early by the peer's beacon), and
// the adoption of a link that came back.
#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/ble_link_transport.h"
#include "core/transports/ble/line_family.h"
#include "core/wires/mux/mux_link.h"
#include "core/wires/pairing/pairing_line_codec.h"

namespace qv::ble {

void BleLink::reconnect_peer_upsert(std::string_view device_id, std::string_view address) {
  reconnect_peers_.with([&](auto& m) {
    auto& p = m[std::string(device_id)];
    p.dial_addr = std::string(address);
    ++p.sighting_gen;
  });
  reconnect_wake_.publish(reconnect_wake_.get() + 1);
}

void BleLink::note_reconnect_link_refused(std::string_view device_id) {
  // Under the table's lock, so a burst deciding it is done either sees the
  // link as not back, or finds the mark as it ends and starts again.
  const bool idle = reconnect_peers_.with([&](auto& m) {
    auto it = m.find(device_id);
    if (it == m.end()) return false;
    it->second.link_back = false;
    it->second.refused = it->second.burst_running;
    return !it->second.burst_running;
  });
  if (idle) arm_auto_reconnect(device_id);
}

std::optional<std::string> BleLink::reconnect_peer_get(std::string_view device_id) const {
  return reconnect_peers_.with([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(device_id);
    return it == m.end() ? std::nullopt : it->second.dial_addr;
  });
}

std::optional<ReconnectPeer> BleLink::reconnect_peer(std::string_view device_id) const {
  return reconnect_peers_.with([&](const auto& m) -> std::optional<ReconnectPeer> {
    auto it = m.find(device_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void BleLink::reconnect_peer_remove(std::string_view device_id) {
  reconnect_peers_.with([&](auto& m) {
    if (auto it = m.find(device_id); it != m.end()) m.erase(it);
  });
  reconnect_dialed_.with([&](auto& m) { std::erase_if(m, [&](const auto& e) { return e.second == device_id; }); });
}

std::uint64_t BleLink::cool_down_failed_auth(std::string_view device_id, std::uint64_t first_s,
                                             std::uint64_t ceiling_s) {
  constexpr std::uint32_t kDoublings = 5;
  const std::uint64_t now = deps_.context->clock().mono_ms();
  const std::uint64_t hold_s = reconnect_peers_.with([&](auto& m) {
    auto& p = m[std::string(device_id)];
    p.link_back = false;
    const std::uint64_t s = p.auth_failures < kDoublings ? first_s << p.auth_failures : ceiling_s;
    p.hold_until = now + s * 1'000;
    if (p.auth_failures < std::numeric_limits<std::uint32_t>::max()) ++p.auth_failures;
    return s;
  });
  reconnect_dialed_.with([&](auto& m) { std::erase_if(m, [&](const auto& e) { return e.second == device_id; }); });
  return hold_s;
}

void BleLink::note_link_auth_succeeded(std::string_view device_id) {
  reconnect_peers_.with([&](auto& m) {
    auto& p = m[std::string(device_id)];
    p.link_back = true;
    p.auth_failures = 0;
    p.hold_until.reset();
  });
  reconnect_wake_.publish(reconnect_wake_.get() + 1);
}

void BleLink::note_reconnect_link_back(std::string_view device_id) {
  reconnect_peers_.with([&](auto& m) {
    if (auto it = m.find(device_id); it != m.end()) {
      it->second.link_back = true;
      it->second.attempts = 0;
      it->second.dialed = false;
    }
  });
  reconnect_wake_.publish(reconnect_wake_.get() + 1);
}

void BleLink::reconnect_peer_reset(std::string_view device_id) {
  reconnect_peers_.with([&](auto& m) {
    if (auto it = m.find(device_id); it != m.end()) {
      it->second.hold_until.reset();
      it->second.second_counter = 0;
      it->second.dialed = false;
    }
  });
  reconnect_wake_.publish(reconnect_wake_.get() + 1);
}

void BleLink::reconnect_dialed_note(std::string_view device_id, std::string_view address) {
  if (device_id.empty() || address.empty()) return;
  reconnect_dialed_.with([&](auto& m) {
    if (m.size() >= kReconnectDialedCap && !m.contains(address)) m.erase(m.begin());
    m.insert_or_assign(std::string(address), std::string(device_id));
  });
}

std::optional<std::string> BleLink::reconnect_dialed_peer_of(std::string_view key) const {
  return reconnect_dialed_.with([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(key);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

bool BleLink::has_ble_handle_link(std::string_view device_id) const {
  auto handle = lookup_ble_handle(device_id);
  return handle && has_live_ble_conn(*handle);
}

void BleLink::log_auto_dial_withheld(std::string_view device_id, std::string_view reason) {
  const std::int64_t now = now_ms();
  const std::string key = std::string(device_id) + "|" + std::string(reason);
  std::optional<std::uint32_t> suppressed = withheld_log_.with([&](auto& m) -> std::optional<std::uint32_t> {
    auto [it, created] = m.try_emplace(key, now, 0u);
    if (!created && now - it->second.first < static_cast<std::int64_t>(timings().withheld_log_window_ms)) {
      if (it->second.second < UINT32_MAX) ++it->second.second;
      return std::nullopt;
    }
    const std::uint32_t n = created ? 0 : it->second.second;
    it->second = {now, 0u};
    return n;
  });
  if (!suppressed) return;
  log::debug(kLinkLog, "auto-dial withheld",
             {{"peer", cut(device_id, 16)}, {"gate", reason}, {"visible", nearby_visible_.load()},
              {"suppressed", *suppressed}});
}

void BleLink::arm_auto_reconnect(std::string_view device_id) { arm_burst(device_id, 0); }

void BleLink::arm_auto_reconnect_after_peer(std::string_view device_id) {
  arm_burst(device_id, core_timings().reconnect_dial_settle_ms());
}

void BleLink::arm_burst(std::string_view device_id, std::uint64_t first_wait_ms) {
  if (!may_dial_peer(device_id)) return log_auto_dial_withheld(device_id, "trust");
  if (has_ble_handle_link(device_id)) return;
  std::optional<std::string> address = reconnect_peers_.with([&](auto& m) -> std::optional<std::string> {
    auto& p = m[std::string(device_id)];
    const bool held = p.hold_until && *p.hold_until > deps_.context->clock().mono_ms();
    if (p.burst_running || held || !p.dial_addr) return std::nullopt;
    p.burst_running = true;
    p.link_back = false;
    p.refused = false;
    p.attempts = 0;
    return p.dial_addr;
  });
  if (!address) return log_auto_dial_withheld(device_id, "burst-not-started");
  spawn(run_auto_reconnect_burst(weak_from_this(), std::string(device_id), *address, first_wait_ms));
}

boost::asio::awaitable<void> BleLink::run_auto_reconnect_burst(std::weak_ptr<BleLink> weak, std::string device,
                                                               std::string address, std::uint64_t first_wait_ms) {
  const WaitClock* clock = nullptr;
  BleTimings t;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = &self->deps_.context->clock();
    t = self->timings();
  }
  bool paused = false;
  bool done = false;
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    const std::int64_t now = self->now_ms();
    const bool in_background = self->background_since_.with([&](const auto& since) {
      return since && now - *since > static_cast<std::int64_t>(t.background_pause_ms);
    });
    if (in_background) {
      paused = true;
      break;
    }
    // Backoff.
    std::optional<std::uint32_t> n = self->reconnect_peers_.with([&](auto& m) -> std::optional<std::uint32_t> {
      auto it = m.find(device);
      if (it == m.end() || !it->second.dial_addr) return std::nullopt;
      const std::uint32_t before = it->second.attempts;
      if (it->second.attempts < UINT32_MAX) ++it->second.attempts;
      return before;
    });
    if (!n) break;
    std::uint64_t backoff = t.reconnect_backoff_cap_ms;
    if (*n < 63) {
      // base << n under the cap, compared without the shift overflowing.
      const std::uint64_t base = self->core_timings().reconnect_backoff_base_ms();
      if (base <= (t.reconnect_backoff_cap_ms >> *n)) backoff = base << *n;
    }
    if (*n == 0) backoff = std::max(backoff, first_wait_ms);
    self.reset();
    co_await clock->sleep_until(clock->mono_ms() + backoff);
    self = weak.lock();
    if (!self) co_return;
    if (self->has_ble_handle_link(device)) {
      done = true;
      break;
    }
    // Sighting wait: a fresh sighting of the peer's beacon ends it early.
    auto pending = [&device](BleLink& l) {
      return l.reconnect_peers_.with([&](const auto& m) {
        auto it = m.find(device);
        if (it == m.end()) return true;
        const auto& p = it->second;
        return !p.dialed || p.dialed_gen != p.sighting_gen || p.link_back;
      });
    };
    if (!pending(*self)) {
      const std::uint64_t deadline = clock->mono_ms() + self->core_timings().reconnect_sighting_wait_ms();
      auto sub = self->reconnect_wake_.subscribe();
      auto ex = co_await boost::asio::this_coro::executor;
      // The deadline raises the wake signal too, so one wait covers both.
      boost::asio::co_spawn(
          ex,
          [](const WaitClock* c, std::uint64_t at, std::weak_ptr<BleLink> w) -> boost::asio::awaitable<void> {
            co_await c->sleep_until(at);
            if (auto l = w.lock()) l->reconnect_wake_.publish(l->reconnect_wake_.get() + 1);
          }(clock, deadline, weak),
          boost::asio::detached);
      self.reset();
      bool fresh = false;
      while (!fresh && clock->mono_ms() < deadline) {
        if (co_await sub.changed() != platform::WatchWake::Changed) break;
        auto l = weak.lock();
        if (!l) co_return;
        fresh = pending(*l);
      }
      self = weak.lock();
      if (!self) co_return;
      if (!fresh)
        log::info(kLinkLog, "re-dialing blind: no beacon sighting since the last failed dial", {{"peer", cut(device, 16)}});
    }
    const bool held = self->reconnect_peers_.with([&](const auto& m) {
      auto it = m.find(device);
      return it != m.end() && it->second.hold_until && *it->second.hold_until > clock->mono_ms();
    });
    if (!self->may_dial_peer(device) || held) break;
    const bool back = self->reconnect_peers_.with([&](const auto& m) {
      auto it = m.find(device);
      return it != m.end() && it->second.link_back;
    });
    if (self->has_ble_handle_link(device) || back) {
      done = true;
      break;
    }
    // Dial. The sightings counted so far are the ones this dial answers: one
    // that lands while the dial is under way is fresh for the next pass. The
    // address is the one the last sighting gave: a peer that started again
    // advertises from a new one, and the one the burst began with is dead.
    std::uint64_t answered_gen = 0;
    std::optional<std::string> sighted = self->reconnect_peers_.with([&](const auto& m) -> std::optional<std::string> {
      auto it = m.find(device);
      if (it == m.end()) return std::nullopt;
      answered_gen = it->second.sighting_gen;
      return it->second.dial_addr;
    });
    if (!sighted) break;
    address = std::move(*sighted);
    if (self->deps_.discovery) self->deps_.discovery->set_reconnect_state(device, 1, "");
    self->reconnect_dialed_note(device, address);
    if (Status s = self->ble_dial_peer(address, false); !s) {
      self->log_auto_dial_withheld(device, "radio-refused");
      continue;
    }
    self->reconnect_peers_.with([&](auto& m) {
      auto& p = m[device];
      p.dialed = true;
      p.dialed_gen = answered_gen;
    });
    self->spawn_dial_watch(address);
    const std::uint64_t settle = self->core_timings().reconnect_dial_settle_ms();
    self.reset();
    for (;;) {
      co_await clock->sleep_until(clock->mono_ms() + settle);
      auto l = weak.lock();
      if (!l) co_return;
      if (!l->ble_role_dial_address(l->resolve_ble_peer_id(address)).first) break;
    }
    self = weak.lock();
    if (!self) co_return;
    const bool back_now = self->reconnect_peers_.with([&](const auto& m) {
      auto it = m.find(device);
      return it != m.end() && it->second.link_back;
    });
    if (back_now || self->has_ble_handle_link(device)) {
      done = true;
      break;
    }
  }
  auto self = weak.lock();
  if (!self) co_return;
  if (paused && !done && self->deps_.discovery)
    self->deps_.discovery->set_reconnect_state(device, 4, "reconnect paused (app in background)");
  const bool again = self->reconnect_peers_.with([&](auto& m) {
    auto it = m.find(device);
    if (it == m.end()) return false;
    it->second.burst_running = false;
    return std::exchange(it->second.refused, false);
  });
  if (again) self->arm_auto_reconnect(device);
}

void BleLink::run_reconnect_burst(std::string_view conn_id, std::string_view device_id) {
  // A link that ended before its pairing or reconnect finished gets no
  // entry: one left without a listener would make the next link on the same
  // conn id look served, and nothing would read its lines.
  auto raw = ble_raw_conn_for(conn_id);
  if (!raw) return;
  auto cancel = std::make_shared<PostPairingStop>();
  const bool started = post_pairing_.with([&](auto& m) {
    if (m.contains(conn_id)) return false;
    m[std::string(conn_id)].cancel = cancel;
    return true;
  });
  if (!started) return;
  if (deps_.push_link_state) {
    // A push may block on its write; it runs on the blocking pool, never on
    // a thread of its own.
    // The call's state travels behind one pointer: the callback wrapper
    // relocates what it holds, which a text kept inline does not survive.
    auto job = std::make_shared<std::pair<std::function<void(std::string_view)>, std::string>>(
        deps_.push_link_state, std::string(device_id));
    spawn([](std::shared_ptr<SafeRuntime> rt, std::shared_ptr<std::pair<std::function<void(std::string_view)>, std::string>> j)
              -> boost::asio::awaitable<void> { co_await rt->run_client_callback([j] { j->first(j->second); }); }(
        deps_.runtime, std::move(job)));
  }
  // A peer's quick-code request, or a scanned card's hello, on the link
  // stops the listener and is answered once the listener reads no more (the
  // answer reads the link); other ceremonies stay dropped on a held link.
  std::weak_ptr<PostPairingStop> stop = cancel;
  auto wire = std::make_shared<BleLinkTransport>(raw, cancel->no_lanes(),
                                                 [stop](std::string line, std::shared_ptr<ports::BleRawConnection>) {
                                                   auto s = stop.lock();
                                                   if (s && (classify_ble_line(line) == LineFamily::QuickCode ||
                                                             wires::pairing::is_quick_send_hello(line)))
                                                     s->hand_on(std::move(line));
                                                 });
  set_post_pairing_wire(conn_id, wire);
  // Lines of a session that holds a lane on the link leave the listener's
  // reading for that lane; everything else is served as before.
  auto mux = mux::open_fed_mux_link(wire);
  post_pairing_.with([&](auto& m) {
    if (auto it = m.find(conn_id); it != m.end() && it->second.cancel == cancel) {
      it->second.mux = mux;
      it->second.gen = raw->gen();
    }
  });
  spawn(run_post_pairing_listener(weak_from_this(), std::string(conn_id), std::string(device_id), std::move(cancel),
                                  std::move(wire), std::move(mux), raw->gen()));
  // Live sessions of the peer get their standby lane on the new link; on
  // the runtime, so no caller's lock is held while mirrors take it.
  if (deps_.session_lanes) {
    spawn([](std::shared_ptr<SessionLanePort> lanes, std::string device, std::string conn) -> boost::asio::awaitable<void> {
      lanes->link_adopted(device, conn);
      co_return;
    }(deps_.session_lanes, std::string(device_id), std::string(conn_id)));
  }
}

}  // namespace qv::ble
