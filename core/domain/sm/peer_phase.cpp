/*
 * Numbers peer phase events and passes them to the one listener installed in the process. An event
 * gets its generation when it is built, not when it is emitted, so two threads may deliver in the
 * opposite order and a consumer can compare generations to tell which is newer. Emitting copies
 * the listener out of the slot and calls it after the lock is released.
 */
#include "core/domain/sm/peer_phase.h"

#include <atomic>
#include <exception>
#include <utility>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/sm_names.h"
#include "core/obs/log.h"

namespace qv::sm {

namespace {

// Starts at 1, which sets the first numbered event apart from a default PeerPhaseEvent, whose
// generation is 0.
std::atomic<std::uint64_t> g_generation{1};

NamedMutex<std::shared_ptr<PeerPhaseListener>>& listener_slot() {
  // Built on first use, so callers do not depend on the order in which static objects of different
  // files are initialised.
  static NamedMutex<std::shared_ptr<PeerPhaseListener>> slot{"peer phase listener lock"};
  return slot;
}

}  // namespace

std::string_view transfer_phase_name(TransferPhase p) {
  switch (p) {
    case TransferPhase::Idle: return "idle";
    case TransferPhase::Negotiating: return "negotiating";
    case TransferPhase::AwaitingConsent: return "awaiting-consent";
    case TransferPhase::Active: return "active";
  }
  return "idle";
}

std::string_view link_phase_name(LinkPhase p) {
  switch (p) {
    case LinkPhase::Down: return "down";
    case LinkPhase::Dialing: return "dialing";
    case LinkPhase::Up: return "up";
    case LinkPhase::UpAuth: return "up-auth";
    case LinkPhase::Abandoned: return "abandoned";
  }
  return "down";
}

// fetch_add returns the value before the increment. Relaxed order still gives unique, rising
// numbers, but it orders no other memory between threads.
std::uint64_t next_peer_phase_generation() { return g_generation.fetch_add(1, std::memory_order_relaxed); }

// The phase is stored as a bare number that has meaning only together with the kind: 3 is Active
// here but UpAuth in a link event.
PeerPhaseEvent make_transfer_phase_event(std::string peer_device_id, TransferPhase phase) {
  return PeerPhaseEvent{PeerPhaseKind::TransferPhase, static_cast<std::uint8_t>(phase),
                        next_peer_phase_generation(), std::move(peer_device_id)};
}

PeerPhaseEvent make_link_state_event(std::string peer_device_id, LinkPhase phase) {
  return PeerPhaseEvent{PeerPhaseKind::LinkState, static_cast<std::uint8_t>(phase), next_peer_phase_generation(),
                        std::move(peer_device_id)};
}

void deliver_peer_phase(const PeerPhaseEvent& event, PeerPhaseListener& listener) {
  switch (event.kind) {
    case PeerPhaseKind::TransferPhase:
      listener.on_peer_transfer_phase(event.peer_device_id, event.phase, event.generation);
      return;
    case PeerPhaseKind::LinkState:
      listener.on_peer_link_state(event.peer_device_id, event.phase, event.generation);
      return;
  }
}

void set_peer_phase_listener(std::shared_ptr<PeerPhaseListener> listener) {
  // The old listener is released outside the lock: its destructor may wake a
  // consumer thread.
  listener_slot().with([&](auto& slot) { slot.swap(listener); });
}

void emit_peer_phase(const PeerPhaseEvent& event) {
  // The copied shared_ptr keeps the listener alive during the call even if another thread replaces
  // it meanwhile. A replaced listener can therefore still receive an event that was already on its
  // way.
  auto listener = listener_slot().with([](const auto& slot) { return slot; });
  if (!listener) return;
  try {
    deliver_peer_phase(event, *listener);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "a peer-phase listener threw; the event is dropped", {{"error", e.what()}});
  } catch (...) {
    log::warn(kLogTarget, "a peer-phase listener threw; the event is dropped");
  }
}

}  // namespace qv::sm
