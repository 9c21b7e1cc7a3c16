#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/mirror/control_mirror_internal.h"

#include "core/control_seal/plaintext_kinds.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/obs/log.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/services/nearby/errors/nearby_error.h"

namespace qv::nearby {

namespace asio = boost::asio;

using namespace control_mirror_detail;

// One receive in flight on one wire; the result waits here until the mirror
// takes it, however long the wire stays inactive.
struct ControlMirror::PendingRecv {
  std::mutex mu;
  std::optional<Result<wires::ControlMessage>> result;  // guarded by mu
  // Ends the receive when the mirror lets go of the wire: a line nobody
  // reads any more must not hold its carrier open.
  std::shared_ptr<asio::cancellation_signal> stop = std::make_shared<asio::cancellation_signal>();
  asio::any_io_executor ex;

  void cancel() {
    if (!ex) return;
    asio::post(ex, [stop = stop] { stop->emit(asio::cancellation_type::terminal); });
  }

  std::optional<Result<wires::ControlMessage>> take() {
    std::lock_guard lock(mu);
    return std::exchange(result, std::nullopt);
  }
  bool ready() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
};

MirrorBounds mirror_bounds(const sessions::SessionTimeouts& t) {
  return MirrorBounds{t.mirror_silence, t.mirror_silence_ble, t.mirror_death_window, t.mirror_silence_override,
                      t.mirror_peer_offline};
}

ControlMirror::ControlMirror(const WaitClock& clock, MirrorBounds bounds)
    : clock_(clock), bounds_(bounds), override_ms_(bounds.silence_override.count()) {}

ControlMirror::ControlMirror(std::shared_ptr<ports::ControlTransport> first, WireKind kind, const WaitClock& clock,
                             MirrorBounds bounds)
    : ControlMirror(clock, bounds) {
  // The first wire is the line the session already talks on: it is the
  // active one, so a second wire of its kind is added beside it.
  if (first && admit(kind, std::move(first))) active_.store(0);
}

ControlMirror::~ControlMirror() {
  wires_.with([](std::vector<Wire>& ws) {
    for (Wire& w : ws) {
      if (w.pending) w.pending->cancel();
    }
  });
}

std::chrono::milliseconds ControlMirror::silence_timeout() const {
  const std::int64_t o = override_ms_.load();
  if (o > 0) return std::chrono::milliseconds(o);
  return is_ble() ? bounds_.silence_ble : bounds_.silence;
}

std::uint64_t ControlMirror::silence_deadline(std::size_t index) {
  return deadline_for(index, static_cast<std::uint64_t>(silence_timeout().count()));
}

std::uint64_t ControlMirror::deadline_for(std::size_t index, std::uint64_t silence_ms) {
  const std::uint64_t now = clock_.mono_ms();
  const std::uint64_t since = dead_air_.with([&](DeadAir& d) {
    if (!d.index || *d.index != index) {
      d.index = index;
      d.since_ms = now;
    }
    return d.since_ms;
  });
  return since + silence_ms;
}

void ControlMirror::reset_silence(std::size_t index) {
  const std::uint64_t now = clock_.mono_ms();
  dead_air_.with([&](DeadAir& d) {
    d.index = index;
    d.since_ms = now;
  });
}

std::optional<ControlMirror::Chosen> ControlMirror::choose() {
  const std::uint64_t now = clock_.mono_ms();
  const std::uint64_t window = static_cast<std::uint64_t>(bounds_.death_window.count());
  std::optional<WireKind> changed_to;
  auto chosen = wires_.with([&](std::vector<Wire>& ws) -> std::optional<Chosen> {
    for (Wire& w : ws) std::erase_if(w.deaths, [&](std::uint64_t t) { return now - std::min(now, t) >= window; });
    const std::size_t current = active_.load();
    const bool current_alive = current < ws.size() && ws[current].alive;
    // The highest kind among the alive wires (the later on equal kinds),
    // steady ones only when `steady`.
    auto best = [&](bool steady) -> std::optional<std::size_t> {
      std::optional<std::size_t> b;
      for (std::size_t i = 0; i < ws.size(); ++i) {
        if (!ws[i].alive || (steady && ws[i].deaths.size() > 1)) continue;
        if (!b || ws[i].kind >= ws[*b].kind) b = i;
      }
      return b;
    };
    std::optional<std::size_t> pick = best(true);
    if (pick) {
      if (current_alive && ws[current].kind >= ws[*pick].kind) pick = current;
    } else if (current_alive) {
      pick = current;
    } else {
      pick = best(false);
    }
    if (!pick) return std::nullopt;
    if (*pick != current) {
      active_.store(*pick);
      changed_to = ws[*pick].kind;
    }
    // The rest of the call's view of the wires, read under the same lock.
    Chosen c{*pick, ws[*pick].transport, ws[*pick].kind};
    bool any_ble = false;
    for (std::size_t i = 0; i < ws.size(); ++i) {
      c.another_live |= i != *pick && ws[i].alive;
      any_ble |= ws[i].transport->is_ble();
    }
    if (const auto& since = ws[*pick].offline_since) {
      c.offline_until = *since + static_cast<std::uint64_t>(bounds_.peer_offline.count());
    }
    const std::int64_t o = override_ms_.load();
    c.silence_ms = static_cast<std::uint64_t>(o > 0 ? o : (any_ble ? bounds_.silence_ble : bounds_.silence).count());
    return c;
  });
  if (changed_to) {
    auto hook = notify_.with([](const Hook& h) { return std::pair{h.label, h.call}; });
    if (hook.second) hook.second(hook.first, *changed_to);
  }
  return chosen;
}

void ControlMirror::mark_dead(std::size_t index, const std::string& reason) {
  const std::uint64_t now = clock_.mono_ms();
  auto kind = wires_.with([&](std::vector<Wire>& ws) -> std::optional<WireKind> {
    if (index >= ws.size()) return std::nullopt;
    ws[index].alive = false;
    ws[index].deaths.push_back(now);
    return ws[index].kind;
  });
  if (!kind) return;
  log::debug(kMirrorTarget, "control wire marked dead: " + std::string(wire_kind_name(*kind)) + ": " + reason);
  probe_lan_wires();
  auto wake = notify_.with([](const Hook& h) { return h.death_wake; });
  if (wake) wake->notify();
}

void ControlMirror::note_lan_data_path_lost(ports::LanDataLoss how) { lose_lan_wires(how, std::nullopt); }

void ControlMirror::note_lan_data_path_lost_from(ports::LanDataLoss how, const boost::asio::ip::address& peer,
                                                 std::chrono::steady_clock::time_point stream_began) {
  lose_lan_wires(how, LostStream{platform::unmapped_ip(peer), stream_began});
}

void ControlMirror::lose_lan_wires(ports::LanDataLoss how, const std::optional<LostStream>& stream) {
  std::vector<std::pair<std::size_t, std::shared_ptr<ports::ControlTransport>>> found;
  const bool other = wires_.with([&](const std::vector<Wire>& ws) {
    bool any_other = false;
    for (std::size_t i = 0; i < ws.size(); ++i) {
      if (!ws[i].alive) continue;
      if (ws[i].kind == WireKind::Lan) {
        if (!stream || ws[i].admitted_at <= stream->began) found.emplace_back(i, ws[i].transport);
      } else {
        any_other = true;
      }
    }
    return any_other;
  });
  // The only way left to the peer is kept: its own bound still applies.
  if (!other) found.clear();
  std::vector<std::size_t> lan;
  for (const auto& [i, t] : found) {
    if (stream) {
      // A line whose far end is not known cannot be told apart: kept.
      const auto far = t ? t->peer_addr() : std::nullopt;
      boost::system::error_code ec;
      const auto ip = far ? boost::asio::ip::make_address(far->ip, ec) : boost::asio::ip::address();
      if (!far || ec || platform::unmapped_ip(ip) != stream->peer) continue;
    }
    lan.push_back(i);
  }
  const std::string_view why = how == ports::LanDataLoss::Stalled ? kMirrorLanBlackHoled : kMirrorLanBroke;
  for (std::size_t i : lan) mark_dead(i, std::string(why));
  if (!lan.empty()) changes_->notify();  // a waiting receive moves off the hole now
}

bool ControlMirror::admit(WireKind kind, std::shared_ptr<ports::ControlTransport> transport) {
  if (!transport) return false;
  const std::uint64_t now = clock_.mono_ms();
  const std::uint64_t window = static_cast<std::uint64_t>(bounds_.death_window.count());
  const bool admitted = wires_.with([&](std::vector<Wire>& ws) {
    const std::size_t current = active_.load();
    for (std::size_t i = 0; i < ws.size(); ++i) {
      Wire& w = ws[i];
      if (w.kind != kind || (i == current && w.alive)) continue;
      std::erase_if(w.deaths, [&](std::uint64_t t) { return now - std::min(now, t) >= window; });
      w.transport = std::move(transport);
      w.alive = true;
      w.offline_since.reset();
      w.admitted_at = std::chrono::steady_clock::now();
      if (w.pending) w.pending->cancel();  // the old transport's receive answers for the old line
      w.pending.reset();
      return true;
    }
    if (ws.size() >= kMaxWires) return false;
    ws.push_back(Wire{std::move(transport), kind, true, {}, nullptr});
    return true;
  });
  if (admitted) {
    // A new way to the peer: where it wrote before says nothing of it, so
    // lines go on the active wire until the peer writes again.
    heard_on_.store(SIZE_MAX);
    probe_lan_wires();
    changes_->notify();
  }
  return admitted;
}

void ControlMirror::probe_lan_wires() {
  for (;;) {
    const std::uint64_t view = ++probe_views_;
    std::vector<std::shared_ptr<ports::ControlTransport>> lan;
    bool other = false;
    wires_.with([&](const std::vector<Wire>& ws) {
      for (const Wire& w : ws) {
        if (w.kind != WireKind::Lan) {
          other |= w.alive;
        } else if (w.alive) {
          lan.push_back(w.transport);
        }
      }
    });
    for (const auto& t : lan) t->probe_silent_peer(other);
    if (probe_views_.load() == view) return;
  }
}

bool ControlMirror::is_sealed() const {
  return wires_.with([](const std::vector<Wire>& ws) {
    return !ws.empty() && std::all_of(ws.begin(), ws.end(), [](const Wire& w) { return w.transport && w.transport->is_sealed(); });
  });
}

std::size_t ControlMirror::wire_count() const {
  return wires_.with([](const std::vector<Wire>& ws) { return ws.size(); });
}

std::vector<MirrorWireView> ControlMirror::wires() const {
  return wires_.with([](const std::vector<Wire>& ws) {
    std::vector<MirrorWireView> out;
    out.reserve(ws.size());
    for (const Wire& w : ws) out.push_back(MirrorWireView{w.kind, w.alive, w.transport});
    return out;
  });
}

std::optional<WireKind> ControlMirror::best_alive_kind() const {
  return wires_.with([](const std::vector<Wire>& ws) {
    std::optional<WireKind> best;
    for (const Wire& w : ws) {
      if (w.alive && (!best || w.kind > *best)) best = w.kind;
    }
    return best;
  });
}

std::optional<WireKind> ControlMirror::active_kind() const {
  return wires_.with([&](const std::vector<Wire>& ws) -> std::optional<WireKind> {
    const std::size_t i = active_.load();
    if (i >= ws.size() || !ws[i].alive) return std::nullopt;
    return ws[i].kind;
  });
}

bool ControlMirror::is_ble() const {
  return wires_.with([](const std::vector<Wire>& ws) {
    return std::any_of(ws.begin(), ws.end(), [](const Wire& w) { return w.transport->is_ble(); });
  });
}

bool ControlMirror::is_lan() const {
  return wires_.with([](const std::vector<Wire>& ws) {
    return !ws.empty() && std::all_of(ws.begin(), ws.end(), [](const Wire& w) { return w.transport->is_lan(); });
  });
}

bool ControlMirror::peer_heard_off_lan() const {
  return wires_.with([](const std::vector<Wire>& ws) {
    return std::any_of(ws.begin(), ws.end(), [](const Wire& w) { return w.alive && w.kind != WireKind::Lan; });
  });
}

bool ControlMirror::is_direct() const {
  return wires_.with([](const std::vector<Wire>& ws) {
    return std::all_of(ws.begin(), ws.end(), [](const Wire& w) { return !w.alive || w.transport->is_direct(); });
  });
}

asio::awaitable<void> ControlMirror::flush() { co_return; }

void ControlMirror::set_notify(std::string label, MirrorNotify hook) {
  notify_.with([&](Hook& h) {
    h.label = std::move(label);
    h.call = std::move(hook);
  });
}

void ControlMirror::set_death_wake(sessions::SharedWake wake) {
  notify_.with([&](Hook& h) { h.death_wake = std::move(wake); });
}

std::shared_ptr<ControlMirror::PendingRecv> ControlMirror::pending_for(std::size_t index,
                                                                       const asio::any_io_executor& ex) {
  return wires_.with([&](std::vector<Wire>& ws) {
    Wire& w = ws[index];
    if (!w.pending) w.pending = start_receive(ex, w);
    return w.pending;
  });
}

// Called under "mirror wires": a cancel (also posted under it) then always
// finds the receive started, and runs on the receive's own strand.
const asio::any_io_executor& ControlMirror::wire_strand(Wire& on, const asio::any_io_executor& ex) {
  if (!on.strand || on.strand_of != ex) {
    on.strand = asio::make_strand(ex);
    on.strand_of = ex;
  }
  return on.strand;
}

asio::any_io_executor ControlMirror::strand_for(std::size_t index, const asio::any_io_executor& ex) {
  return wires_.with([&](std::vector<Wire>& ws) -> asio::any_io_executor {
    return index < ws.size() ? wire_strand(ws[index], ex) : asio::any_io_executor(asio::make_strand(ex));
  });
}

std::shared_ptr<ControlMirror::PendingRecv> ControlMirror::start_receive(const asio::any_io_executor& ex, Wire& on) {
  auto p = std::make_shared<PendingRecv>();
  p->ex = wire_strand(on, ex);
  asio::co_spawn(
      p->ex,
      [t = on.transport, p, changes = changes_]() -> asio::awaitable<void> {
        auto r = co_await t->recv();
        {
          std::lock_guard lock(p->mu);
          p->result = std::move(r);
        }
        changes->notify();  // a waiting receive looks at every wire again
      },
      asio::bind_cancellation_slot(p->stop->slot(), asio::detached));
  return p;
}

void ControlMirror::start_standby_receives(std::size_t active, const asio::any_io_executor& ex) {
  wires_.with([&](std::vector<Wire>& ws) {
    for (std::size_t i = 0; i < ws.size(); ++i) {
      Wire& w = ws[i];
      if (i == active || !w.alive || w.pending) continue;
      w.pending = start_receive(ex, w);
    }
  });
}

std::optional<std::pair<std::size_t, Result<wires::ControlMessage>>> ControlMirror::take_standby(std::size_t active) {
  std::optional<std::pair<std::size_t, Result<wires::ControlMessage>>> out;
  bool revived = false;
  wires_.with([&](std::vector<Wire>& ws) {
    for (std::size_t i = 0; i < ws.size() && !out; ++i) {
      Wire& w = ws[i];
      if (i == active || !w.pending) continue;
      auto r = w.pending->take();
      if (!r) continue;
      w.pending.reset();
      // A dead wire's own end: nothing to hand out. A relay's report of the
      // peer's absence is not its end, and it is read on.
      if (!*r && !w.alive && !(w.kind == WireKind::ServerSignal && is_signal_peer_offline(r->error()))) continue;
      // A line that came over a wire declared dead for its silence shows
      // the wire still carries: the peer's mirror may have chosen it.
      if (*r && !w.alive) {
        w.alive = true;
        revived = true;
      }
      out.emplace(i, std::move(*r));
    }
  });
  if (revived) {
    log::debug(kMirrorTarget, "control wire revived: a line arrived over it");
    probe_lan_wires();
    changes_->notify();
  }
  return out;
}

bool ControlMirror::keep_through_peer_offline(std::size_t index, const QvError& e, const asio::any_io_executor& ex) {
  if (!is_signal_peer_offline(e)) return false;
  const std::uint64_t now = clock_.mono_ms();
  const std::uint64_t bound = static_cast<std::uint64_t>(bounds_.peer_offline.count());
  enum class Kept { No, Alone, ForAnother } kept = Kept::No;
  bool was_alive = false;
  wires_.with([&](std::vector<Wire>& ws) {
    if (index >= ws.size() || ws[index].kind != WireKind::ServerSignal) return;
    Wire& w = ws[index];
    was_alive = w.alive;
    bool another_alive = false;
    for (std::size_t i = 0; i < ws.size(); ++i) another_alive |= i != index && ws[i].alive;
    // Every line sent while the peer is away draws a report of its own: the
    // bound runs from the first.
    if (!w.offline_since) w.offline_since = now;
    if (!another_alive && now - std::min(now, *w.offline_since) >= bound) return;
    kept = another_alive ? Kept::ForAnother : Kept::Alone;
    // The subscription behind the wire outlives the report: the peer's
    // lines come over it again once it is back.
    if (!w.pending) w.pending = start_receive(ex, w);
  });
  if (kept == Kept::ForAnother) {
    if (was_alive) mark_dead(index, "recv: " + e.text);  // lines go the other way meanwhile
  } else if (kept == Kept::Alone) {
    log::debug(kMirrorTarget, "control wire kept: the relay reported the peer offline, and it is the last way there");
  }
  return kept != Kept::No;
}

void ControlMirror::note_heard(std::size_t index) {
  wires_.with([&](std::vector<Wire>& ws) {
    if (index < ws.size()) ws[index].offline_since.reset();
  });
}

void ControlMirror::clear_pending(std::size_t index, const std::shared_ptr<PendingRecv>& done) {
  wires_.with([&](std::vector<Wire>& ws) {
    if (index < ws.size() && ws[index].pending == done) ws[index].pending.reset();
  });
}

asio::awaitable<Result<wires::ControlMessage>> ControlMirror::recv() {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Taken before anything is looked at: a receive that completes or a wire
    // admitted from here on wakes the wait below.
    auto changes = changes_->waiter();
    auto chosen = choose();
    if (!chosen) co_return std::unexpected(mirror_error(kMirrorNoLiveWire));
    const std::size_t index = chosen->index;
    // The peer's mirror chooses on its own and may write on another wire
    // than this side reads (it moved first, or saw a different death): the
    // other wires are read too, and what they carry is handed out.
    start_standby_receives(index, ex);
    if (auto other = take_standby(index)) {
      if (other->second) {
        note_heard(other->first);
        heard_on_.store(other->first);
        co_return std::move(other->second);
      }
      if (keep_through_peer_offline(other->first, other->second.error(), ex)) continue;
      mark_dead(other->first, "recv: " + other->second.error().text);
      continue;
    }
    auto pending = pending_for(index, ex);
    std::optional<std::uint64_t> deadline;
    if (chosen->another_live) {
      deadline = deadline_for(index, chosen->silence_ms);
    } else {
      reset_silence(index);
    }
    // A relay kept through the peer's absence waits for it no longer than its bound.
    if (chosen->offline_until) deadline = std::min(deadline.value_or(UINT64_MAX), *chosen->offline_until);
    bool woken = true;
    if (!pending->ready()) {
      if (deadline) {
        auto won = co_await (changes.woken() || clock_.sleep_until(*deadline));
        woken = won.index() == 0;
      } else {
        co_await changes.woken();
      }
    }
    if (auto r = pending->take()) {
      clear_pending(index, pending);
      if (*r) {
        reset_silence(index);
        note_heard(index);
        heard_on_.store(index);
        co_return std::move(*r);
      }
      QvError e = std::move(r->error());
      if (keep_through_peer_offline(index, e, ex)) continue;
      mark_dead(index, "recv: " + e.text);
      if (!choose()) co_return std::unexpected(std::move(e));
      continue;
    }
    // A line on another wire, or a better wire; the receive on this one stays in flight.
    if (woken) continue;
    if (chosen->offline_until && clock_.mono_ms() >= *chosen->offline_until) {
      // The peer stayed away past the bound: the report ends the wire after all.
      mark_dead(index, "recv: " + std::string(kSignalPeerOffline) + ", and no line since within the bound");
      if (!choose()) co_return std::unexpected(mirror_error(kSignalPeerOffline));
      continue;
    }
    if (deadline && clock_.mono_ms() >= *deadline) {
      mark_dead(index, "dead air past the black-hole deadline");
      if (!choose()) co_return std::unexpected(mirror_error(kMirrorRecvBlackHoled));
    }
  }
}

}  // namespace qv::nearby
