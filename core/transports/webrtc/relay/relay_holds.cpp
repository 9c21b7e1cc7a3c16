/*
 * Keeps track of relay credentials per transfer: mints them for negotiations, hands them to the
 * waiting one and gives them back when no longer wanted. A state table under the registry lock
 * decides what each event means, and the map beside it holds mint tasks that a negotiation may
 * still pick up. Work that could take the lock again, such as starting a task, is put off until it
 * is released. Mints wait for releases counted before them, so both sides share the in-flight
 * counter.
 */
#include "core/transports/webrtc/relay/relay_holds.h"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/timeout.h"

namespace qv::transports::webrtc {

namespace asio = boost::asio;
using sm::RelayHoldEffect;
using sm::RelayHoldEvent;
using sm::RelayHoldState;

namespace {

constexpr std::string_view kHoldsTarget = "qv::transport::webrtc";

std::string session_text(const ports::SessionId& session) { return crypto::hex_lower(session).substr(0, 8); }

}  // namespace

// One mint: its outcome once it ended. The handle lives in the hold's task
// map, with a waiting negotiation, or nowhere (the task then runs on alone and
// only its table events count).
struct RelayHolds::MintTask {
  NamedMutex<std::optional<RelayCredentialOutcome>> outcome{"relay mint outcome lock"};
  // Turns true when the task ended; `outcome` empty then means it failed.
  platform::Watch<bool> ended{false};

  // The outcome is stored before ended turns true, so a waiter that sees the end also finds the
  // result.
  void finish(std::optional<RelayCredentialOutcome> result) {
    outcome.with([&](auto& o) { o = std::move(result); });
    ended.publish(true);
  }
};

// The object must be owned by a shared_ptr from the start, because run_mint and run_release call
// shared_from_this.
std::shared_ptr<RelayHolds> RelayHolds::create(const WaitClock& clock, const WebrtcTimings& timings) {
  return std::shared_ptr<RelayHolds>(new RelayHolds(clock, timings));
}

std::int64_t RelayHolds::now_ms() const { return static_cast<std::int64_t>(clock_.unix_ms()); }

void RelayHolds::install(std::shared_ptr<wires::RelayMinter> minter, RelayTaskSpawner spawn) {
  // Takes over the old minter so that this reference to it is dropped after the registry lock is
  // released. Minter and spawner are installed as a pair: if either is null, both stay unset.
  std::shared_ptr<wires::RelayMinter> replaced;
  registry_.with([&](Registry& r) {
    replaced = std::exchange(r.minter, nullptr);
    r.spawn = nullptr;
    if (minter && spawn) {
      r.minter = std::move(minter);
      r.spawn = std::move(spawn);
    }
  });
}

void RelayHolds::publish_gauges_locked(const Registry& r) const {
  // Indexed by the state's numeric value, so a state numbered 5 or higher needs a larger array.
  // Every row is recounted, and states without rows are written as 0.
  std::array<std::int64_t, 5> counts{};
  for (const auto& [k, row] : r.table.rows().rows()) ++counts[static_cast<std::size_t>(row.state)];
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto name = std::string(kRelayHoldsGaugePrefix) + std::string(sm::state_name(static_cast<RelayHoldState>(i)));
    obs::metrics_gauge(name)->store(counts[i]);
  }
}

// Without an installed minter and spawner nothing is counted or queued.
void RelayHolds::start_release_locked(Registry& r, const sm::RelayKey& transfer, Effects& fx) {
  if (!r.minter || !r.spawn) return;
  // Counted now, under the lock, so that no mint started after this overtakes
  // it; started once the lock is released (a spawn may run the task at once).
  releases_in_flight_.publish(releases_in_flight_.get() + 1);
  fx.releases.push_back(Effects::Release{r.minter, r.spawn, transfer});
}

// Effects objects are declared before the registry lock is taken and so are destroyed after it is
// released. That order matters: a spawn may run the release at once, and both run_release and the
// branch below take the registry lock.
RelayHolds::Effects::~Effects() {
  for (auto& rel : releases) {
    if (!rel.spawn(holds.run_release(rel.minter, rel.transfer))) {
      // The runtime is gone: nothing was started, so nothing is in flight.
      holds.registry_.with([&](Registry&) { holds.releases_in_flight_.publish(holds.releases_in_flight_.get() - 1); });
    }
  }
}

std::optional<RelayHoldEffect> RelayHolds::apply_locked(Registry& r, const sm::RelayKey& transfer,
                                                        RelayHoldEvent event, Effects& fx) {
  sm::TableOutput& out = fx.out;
  const auto* row = r.table.rows().find(transfer);
  // Read before the event is applied, as that may change the row's state or remove it.
  const bool was_abandoned = row && row->state == RelayHoldState::Abandoned;
  auto effects = r.table.apply(transfer, event, now_ms(), out);
  if (was_abandoned && (event == RelayHoldEvent::CredentialArrived || event == RelayHoldEvent::NotMinted)) {
    r.mints.erase(transfer);  // the parked task is the one finishing
  }
  r.table.unbind(transfer, now_ms(), out);
  std::optional<RelayHoldEffect> effect;
  // The caller sees the first effect only, and the release below is decided from that one as well.
  if (!effects.empty()) effect = effects.front();
  if (effect == RelayHoldEffect::Release) start_release_locked(r, transfer, fx);
  publish_gauges_locked(r);
  return effect;
}

std::optional<RelayHoldEffect> RelayHolds::apply(const sm::RelayKey& transfer, RelayHoldEvent event) {
  Effects fx{*this};
  return registry_.with([&](Registry& r) { return apply_locked(r, transfer, event, fx); });
}

void RelayHolds::bind(ports::SessionId session, sm::RelayKey transfer, std::uint64_t bytes) {
  Effects fx{*this};
  registry_.with([&](Registry& r) {
    const auto now = now_ms();
    // The session leaves its earlier transfers first, so that current_hold finds the new one.
    r.table.unbind_everywhere(session, now, fx.out);
    if (auto evicted = r.table.bind(transfer, session, bytes, now, fx.out, timings_.relay_hold_rows)) {
      r.mints.erase(*evicted);  // its task, if any, runs on detached
    }
    publish_gauges_locked(r);
  });
}

void RelayHolds::set_bytes(ports::SessionId session, std::uint64_t bytes) {
  registry_.with([&](Registry& r) { r.table.set_value(session, bytes); });
}

// Returns either a running mint in `task` or a ready answer in `immediate`. No minter, or a
// spawner that refuses, gives UseConfigured; a session without a hold gives DirectOnly.
RelayHolds::Ticket RelayHolds::bind_ticket(ports::SessionId session) {
  Ticket t;
  // Read before the mint starts, so the outcome shows which releases had ended by then. If it
  // reads 3 and one release ends during the mint, the counter stands at 4 while the outcome still
  // carries 3.
  const std::uint64_t generation = releases_completed_.get();
  t.immediate.release_generation = generation;
  std::shared_ptr<wires::RelayMinter> minter;
  RelayTaskSpawner spawn;
  std::uint64_t bytes = 0;
  bool no_minter = false;
  std::optional<sm::RelayKey> hold;
  // Minter and spawner are copied out because the spawn must happen unlocked: the task may run at
  // once and applies events under the same lock.
  registry_.with([&](Registry& r) {
    if (!r.minter || !r.spawn) {
      no_minter = true;
      return;
    }
    hold = r.table.current_hold(session);
    if (!hold) return;
    bytes = r.table.rows().find(*hold)->payload.value;
    minter = r.minter;
    spawn = r.spawn;
  });
  if (no_minter) {
    t.immediate.relay = UseConfigured{};
    return t;
  }
  if (!hold) {
    log::warn(kHoldsTarget, "offerer negotiation with no relay ticket bound — direct-only",
              {{"session", session_text(session)}});
    t.immediate.relay = DirectOnly{};
    return t;
  }
  // Applied before the spawn, so that the request precedes the answer in the table even when the
  // task runs to its end inside the spawn call.
  apply(*hold, RelayHoldEvent::Request);
  auto task = std::make_shared<MintTask>();
  if (!spawn(run_mint(minter, *hold, bytes, generation, task))) {
    // The runtime went away between the copy and the start: as if none was installed.
    apply(*hold, RelayHoldEvent::NotMinted);
    t.immediate.relay = UseConfigured{};
    return t;
  }
  t.task = std::move(task);
  t.transfer = *hold;
  return t;
}

asio::awaitable<void> RelayHolds::run_mint(std::shared_ptr<wires::RelayMinter> minter, sm::RelayKey transfer,
                                           std::uint64_t bytes, std::uint64_t generation,
                                           std::shared_ptr<MintTask> task) {
  // Keeps the holds alive for the table events of this task.
  auto self = shared_from_this();
  std::optional<RelayCredentialOutcome> result;
  try {
    // Never overtake a release started before this mint: the server may count
    // that credential against the account's quota until it is gone.
    auto in_flight = releases_in_flight_.subscribe();
    // Waits for zero rather than for one release: going from 2 to 1 keeps the mint waiting. If the
    // watch ends, the mint goes ahead anyway.
    while (in_flight.get() != 0) {
      if (co_await in_flight.changed() != platform::WatchWake::Changed) break;
    }
    wires::TransferKey key{};
    std::copy(transfer.begin(), transfer.end(), key.begin());
    wires::RelayMintOutcome minted = co_await minter->mint_relay_credential(key, bytes);
    obs::bump(kRelayMintsMetric);
    const bool is_minted = minted.kind == wires::RelayMintOutcome::Kind::Minted;
    // The table hears of the answer before any waiter does, and also when nobody waits. Shared,
    // OverQuota and Refused all count as NotMinted here, although a Shared outcome may carry a
    // credential.
    auto effect = apply(transfer, is_minted ? RelayHoldEvent::CredentialArrived : RelayHoldEvent::NotMinted);
    RelayCredentialOutcome out;
    out.release_generation = generation;
    out.over_quota = minted.kind == wires::RelayMintOutcome::Kind::OverQuota;
    switch (minted.kind) {
      case wires::RelayMintOutcome::Kind::Minted:
        // The credential is handed on only if the table still wants it; a hold given up during the
        // mint must not pass it to a negotiation.
        if (effect == RelayHoldEffect::Keep && minted.credential) {
          out.relay = std::move(*minted.credential);
        } else {
          out.relay = DirectOnly{};  // given back already by the Release effect
        }
        break;
      case wires::RelayMintOutcome::Kind::Shared:
        if (minted.credential) {
          out.relay = std::move(*minted.credential);
        } else {
          out.relay = UseConfigured{};
        }
        break;
      case wires::RelayMintOutcome::Kind::OverQuota:
      case wires::RelayMintOutcome::Kind::Refused: out.relay = DirectOnly{}; break;
    }
    result = std::move(out);
  } catch (const std::exception& e) {
    log::warn(kHoldsTarget, "relay mint task ended early", {{"err", e.what()}});
  }
  // Runs after a caught exception too, with an empty result, so that a waiter wakes now instead of
  // at its deadline.
  task->finish(std::move(result));
}

asio::awaitable<void> RelayHolds::run_release(std::shared_ptr<wires::RelayMinter> minter, sm::RelayKey transfer) {
  auto self = shared_from_this();
  try {
    // Its failure is logged by the minter; the server lets the credential lapse.
    (void)co_await minter->release_relay_credential(sm::relay_key_hex(transfer));
  } catch (const std::exception& e) {
    log::warn(kHoldsTarget, "relay release task ended early", {{"err", e.what()}});
  }
  // Reached after a failed release as well. Were the in-flight count not lowered then, later mints
  // would wait for it without end.
  obs::bump(kRelayReleasesMetric);
  // Each counter is read and then published again, so the lock is needed to keep two releases
  // ending together from losing a step.
  registry_.with([&](Registry&) {
    releases_in_flight_.publish(releases_in_flight_.get() - 1);
    releases_completed_.publish(releases_completed_.get() + 1);
  });
}

void RelayHolds::request_early(ports::SessionId session, bool candidate) {
  if (!candidate) {
    withdraw(session);
    return;
  }
  Effects fx{*this};
  bool start = false;
  registry_.with([&](Registry& r) {
    auto hold = r.table.current_hold(session);
    if (!hold || !r.minter || !r.spawn || !r.minter->has_account_id()) return;
    if (r.mints.contains(*hold)) {
      // The parked mint is still on record, so a new request revives it instead of starting a
      // second one.
      if (r.table.rows().find(*hold)->state == RelayHoldState::Abandoned) {
        apply_locked(r, *hold, RelayHoldEvent::Request, fx);
      }
      return;
    }
    start = true;
  });
  fx.out.flush();
  if (!start) return;
  Ticket t = bind_ticket(session);
  // No task means the ticket was answered at once, which leaves nothing to keep for later.
  if (!t.task) return;
  log::debug(kHoldsTarget, "relay credential requested early — server-p2p is a candidate",
             {{"session", session_text(session)}});
  registry_.with([&](Registry& r) { r.mints[t.transfer] = std::move(t.task); });
}

// Takes the session's unclaimed mint out of the map and parks it. Does nothing when
// await_credential has already taken the task. The lock is released before park, which takes it
// itself.
void RelayHolds::withdraw(ports::SessionId session) {
  std::shared_ptr<MintTask> task;
  sm::RelayKey transfer{};
  registry_.with([&](Registry& r) {
    auto hold = r.table.current_hold(session);
    if (!hold) return;
    auto it = r.mints.find(*hold);
    if (it == r.mints.end()) return;
    task = std::move(it->second);
    r.mints.erase(it);
    transfer = *hold;
  });
  if (task) park(transfer, std::move(task));
}

// Gives up on a mint without stopping it. The handle returns to the map only if the row ends up
// Abandoned, where a later request can pick it up; otherwise it is dropped and a mint still
// running goes on detached.
void RelayHolds::park(const sm::RelayKey& transfer, std::shared_ptr<MintTask> task) {
  Effects fx{*this};
  registry_.with([&](Registry& r) {
    apply_locked(r, transfer, RelayHoldEvent::Abandon, fx);
    const auto* row = r.table.rows().find(transfer);
    // A late answer finds the parked task and takes it out again.
    if (row && row->state == RelayHoldState::Abandoned) r.mints[transfer] = std::move(task);
  });
}

// Unlike withdraw, this leaves the handle in the map where it is and changes the table alone.
void RelayHolds::abandon(ports::SessionId session) {
  Effects fx{*this};
  registry_.with([&](Registry& r) {
    if (auto hold = r.table.current_hold(session)) apply_locked(r, *hold, RelayHoldEvent::Abandon, fx);
  });
}

void RelayHolds::end(ports::SessionId session) {
  // withdraw deals with a mint nobody claimed, and the Abandon below with a hold whose task is not
  // in the map. Unbinding comes last, because current_hold finds the transfer through the
  // session's binding.
  withdraw(session);
  Effects fx{*this};
  registry_.with([&](Registry& r) {
    if (auto hold = r.table.current_hold(session)) apply_locked(r, *hold, RelayHoldEvent::Abandon, fx);
    r.table.unbind_everywhere(session, now_ms(), fx.out);
    publish_gauges_locked(r);
  });
}

namespace {

asio::awaitable<Status> wait_mint_end(std::shared_ptr<RelayHolds::MintTask> task);

}  // namespace

// Claims the mint requested early, or starts one, and waits for it a limited time. A late mint is
// parked for a later negotiation, and this one gets the default outcome.
asio::awaitable<RelayCredentialOutcome> RelayHolds::await_credential(ports::SessionId session) {
  std::shared_ptr<MintTask> task;
  sm::RelayKey transfer{};
  {
    Effects fx{*this};
    registry_.with([&](Registry& r) {
      auto hold = r.table.current_hold(session);
      if (!hold) return;
      auto it = r.mints.find(*hold);
      if (it == r.mints.end()) return;
      // Revived before the wait, so that the table no longer treats the coming credential as
      // unwanted.
      if (r.table.rows().find(*hold)->state == RelayHoldState::Abandoned) {
        apply_locked(r, *hold, RelayHoldEvent::Request, fx);
      }
      task = std::move(it->second);
      // The handle now belongs to this call: withdraw and a second await_credential will not find
      // it.
      r.mints.erase(it);
      transfer = *hold;
    });
  }
  if (!task) {
    Ticket t = bind_ticket(session);
    if (!t.task) co_return t.immediate;
    task = std::move(t.task);
    transfer = t.transfer;
  }
  const auto wait = timings_.relay_credential_wait;
  // The wait is counted from here, not from the mint's start, so time already spent by an early
  // request comes on top.
  const std::uint64_t deadline = clock_.mono_ms() + static_cast<std::uint64_t>(wait.count());
  // The waiting coroutine gets its own reference, as `task` is still needed for parking or for
  // reading the outcome.
  std::shared_ptr<MintTask> waited = task;
  auto ended = co_await with_timeout(clock_, deadline, wait_mint_end(std::move(waited)));
  // The first test is the deadline passing, the second a wait that ended before the mint did; both
  // count as too late.
  if (!ended || !*ended) {
    log::info(kHoldsTarget, "relay credential not in time — this negotiation runs STUN-only",
              {{"wait_ms", static_cast<std::int64_t>(wait.count())}});
    park(transfer, std::move(task));
    co_return RelayCredentialOutcome{};
  }
  auto outcome = task->outcome.with([](auto& o) { return o; });
  if (!outcome) {
    // The mint failed with an exception, possibly before it applied any event, so the hold is
    // given up here.
    apply(transfer, RelayHoldEvent::Abandon);
    co_return RelayCredentialOutcome{};
  }
  co_return std::move(*outcome);
}

namespace {

// Ok once the mint task ended; a failure when the wait was cut short (the
// deadline's cancel), so that the deadline counts as passed.
asio::awaitable<Status> wait_mint_end(std::shared_ptr<RelayHolds::MintTask> task) {
  auto sub = task->ended.subscribe();
  // The value is tested before the first wait, so a mint that has already ended returns at once.
  while (!sub.get()) {
    if (co_await sub.changed() != platform::WatchWake::Changed) break;
  }
  // Read again because the loop also ends when the wait breaks off.
  if (!sub.get()) co_return fail(ErrorKind::Transport, "relay credential wait cut short");
  co_return Status{};
}

}  // namespace

std::optional<RelayHoldState> RelayHolds::state_of(const sm::RelayKey& transfer) const {
  return registry_.with([&](const Registry& r) -> std::optional<RelayHoldState> {
    const auto* row = r.table.rows().find(transfer);
    if (!row) return std::nullopt;
    return row->state;
  });
}

std::size_t RelayHolds::hold_count() const {
  return registry_.with([](const Registry& r) { return r.table.rows().size(); });
}

// True while the handle sits in the map; a mint claimed by await_credential gives false although
// it may still run.
bool RelayHolds::has_mint_task(const sm::RelayKey& transfer) const {
  return registry_.with([&](const Registry& r) { return r.mints.contains(transfer); });
}

RelayTaskSpawner runtime_spawner(RuntimeHandle handle) {
  return [handle = std::move(handle)](asio::awaitable<void> task) {
    // Looked up on each call, so the spawner may outlive the runtime. It then returns false, on
    // which bind_ticket falls back to UseConfigured and Effects takes its release count back.
    auto rt = handle.runtime();
    if (!rt) return false;
    (*rt)->spawn(std::move(task));
    return true;
  };
}

}  // namespace qv::transports::webrtc
