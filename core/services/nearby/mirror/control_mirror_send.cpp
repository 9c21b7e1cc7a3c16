// The mirror's send side: a line goes where the peer last wrote, then on the
// best alive wire, each try bounded by the silence limit.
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

namespace {

// Executor turns a send waits for its wire before it arms the silence limit.
constexpr int kSendTurns = 4;
// How often a line waiting for this side's signalling to register again tries the relay.
constexpr std::uint64_t kReconnectPollMs = 250;

}  // namespace

// A send in flight on its own strand; the mirror waits for it up to the
// silence limit and lets it go after.
struct ControlMirror::PendingSend {
  std::mutex mu;
  std::optional<Status> result;  // guarded by mu
  sessions::NegotiationWake done;
  std::shared_ptr<asio::cancellation_signal> stop = std::make_shared<asio::cancellation_signal>();

  std::optional<Status> take() {
    std::lock_guard lock(mu);
    return std::exchange(result, std::nullopt);
  }
};

asio::awaitable<Status> ControlMirror::send_within(std::size_t index, std::shared_ptr<ports::ControlTransport> on,
                                                  const wires::ControlMessage& msg, std::uint64_t limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<PendingSend>();
  auto waiter = p->done.waiter();
  const auto strand = strand_for(index, ex);
  asio::co_spawn(
      strand,
      [t = std::move(on), copy = msg, p]() mutable -> asio::awaitable<void> {
        Status r = co_await t->send(std::move(copy));
        {
          std::lock_guard lock(p->mu);
          p->result = std::move(r);
        }
        p->done.notify();
      },
      asio::bind_cancellation_slot(p->stop->slot(), asio::detached));
  // A line the wire takes at once is written within a few turns of the
  // executor, far cheaper than arming and cancelling a timer for it.
  for (int turn = 0; turn < kSendTurns && !waiter.notified(); ++turn) co_await asio::post(ex, asio::use_awaitable);
  if (!waiter.notified()) {
    auto won = co_await (waiter.woken() || clock_.sleep_until(limit));
    if (won.index() == 1) {
      asio::post(strand, [stop = p->stop] { stop->emit(asio::cancellation_type::terminal); });
      co_return std::unexpected(mirror_error(kMirrorSendBlackHoled));
    }
  }
  auto r = p->take();
  co_return r ? std::move(*r) : Status(std::unexpected(mirror_error(kMirrorSendBlackHoled)));
}

std::optional<std::pair<std::size_t, std::shared_ptr<ports::ControlTransport>>> ControlMirror::peer_wire(
    std::size_t active) const {
  const std::size_t heard = heard_on_.load();
  return wires_.with([&](const std::vector<Wire>& ws)
                         -> std::optional<std::pair<std::size_t, std::shared_ptr<ports::ControlTransport>>> {
    if (heard == active || heard >= ws.size() || active >= ws.size()) return std::nullopt;
    if (!ws[heard].alive || ws[heard].kind >= ws[active].kind) return std::nullopt;
    return std::pair{heard, ws[heard].transport};
  });
}

// A line that must be sealed goes out on a sealed wire only: where the peer
// last wrote when it passed over the active wire (as any other line does),
// then the best alive one first; a wire it cannot take is not counted dead
// for that.
asio::awaitable<Status> ControlMirror::send_sealed_only(const wires::ControlMessage& msg) {
  struct Sealed {
    std::size_t index;
    WireKind kind;
    std::shared_ptr<ports::ControlTransport> on;
  };
  std::vector<Sealed> sealed;
  wires_.with([&](const std::vector<Wire>& ws) {
    for (std::size_t i = 0; i < ws.size(); ++i) {
      if (ws[i].alive && ws[i].transport && ws[i].transport->is_sealed()) sealed.push_back({i, ws[i].kind, ws[i].transport});
    }
  });
  std::stable_sort(sealed.begin(), sealed.end(), [](const Sealed& a, const Sealed& b) { return a.kind > b.kind; });
  if (auto chosen = choose()) {
    if (auto to = peer_wire(chosen->index)) {
      std::stable_partition(sealed.begin(), sealed.end(), [&](const Sealed& w) { return w.index == to->first; });
    }
  }
  std::optional<QvError> last;
  for (const Sealed& w : sealed) {
    const std::uint64_t limit = clock_.mono_ms() + static_cast<std::uint64_t>(bounds_.silence_ble.count());
    Status sent = co_await send_within(w.index, w.on, msg, limit);
    if (sent) co_return sent;
    last = sent.error();
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(QvError(ErrorKind::Transport, std::string("mirror: ") +
                                                              std::string(wires::control_message_type_name(msg)) +
                                                              " refused on an unsealed wire"));
}

asio::awaitable<Status> ControlMirror::send(wires::ControlMessage msg) {
  using namespace asio::experimental::awaitable_operators;
  if (control_seal::is_sealed_only_kind(wires::control_message_kind(msg))) co_return co_await send_sealed_only(msg);
  std::optional<QvError> last;
  bool followed = false;
  std::optional<std::uint64_t> reconnecting_since;
  for (;;) {
    auto chosen = choose();
    if (!chosen) co_return std::unexpected(last ? std::move(*last) : mirror_error(kMirrorNoLiveWire));
    // The peer passed over the active wire for a lower one: it found the
    // active wire dead, and a line on it may well fall into the same hole
    // however long this side's silence bound. The peer reads every wire, so
    // the line goes where the peer last wrote, once; the active wire after.
    if (!followed) {
      followed = true;
      if (auto to = peer_wire(chosen->index)) {
        const std::uint64_t limit = clock_.mono_ms() + chosen->silence_ms;
        Status sent = co_await send_within(to->first, to->second, msg, limit);
        if (sent) co_return sent;
        mark_dead(to->first, "send: " + sent.error().text);
        last = std::move(sent.error());
        continue;
      }
    }
    Status sent;
    if (chosen->another_live) {
      const std::uint64_t limit = clock_.mono_ms() + chosen->silence_ms;
      sent = co_await send_within(chosen->index, chosen->transport, msg, limit);
    } else {
      wires::ControlMessage copy = msg;
      sent = co_await chosen->transport->send(std::move(copy));
    }
    if (sent) co_return sent;
    // The relay refuses while this side's own signalling is between two
    // registrations; as the last way to the peer it is back within the
    // peer-offline bound, counted from the first refusal, and the line waits
    // for it. Beside another alive wire the line goes there at once.
    if (!chosen->another_live && chosen->kind == WireKind::ServerSignal && is_signal_not_connected(sent.error())) {
      const std::uint64_t now = clock_.mono_ms();
      if (!reconnecting_since) {
        reconnecting_since = now;
        log::debug(kMirrorTarget, "control line waits: the relay is the last way and this side's signalling reconnects");
      }
      if (now - *reconnecting_since < static_cast<std::uint64_t>(bounds_.peer_offline.count())) {
        co_await clock_.sleep_until(now + kReconnectPollMs);
        continue;
      }
    }
    mark_dead(chosen->index, "send: " + sent.error().text);
    last = std::move(sent.error());
  }
}

}  // namespace qv::nearby
