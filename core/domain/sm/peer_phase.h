// Per-peer phase notifications for the front end: the strongest transfer phase
// of a peer (from `peer_transfer`) and the state of its BLE link (from
// `ble_link`).
//
// One process-wide slot holds at most one PeerPhaseListener. Tables emit only
// after releasing their own lock; emit never blocks on the listener's consumer
// when the listener is a PeerPhaseQueue sender (see peer_phase_queue.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::sm {

enum class PeerPhaseKind : std::uint8_t { TransferPhase, LinkState };

enum class TransferPhase : std::uint8_t { Idle = 0, Negotiating = 1, AwaitingConsent = 2, Active = 3 };
enum class LinkPhase : std::uint8_t { Down = 0, Dialing = 1, Up = 2, UpAuth = 3, Abandoned = 4 };

// "idle", "negotiating", "awaiting-consent", "active".
std::string_view transfer_phase_name(TransferPhase p);
// "down", "dialing", "up", "up-auth", "abandoned".
std::string_view link_phase_name(LinkPhase p);

struct PeerPhaseEvent {
  PeerPhaseKind kind = PeerPhaseKind::TransferPhase;
  std::uint8_t phase = 0;
  std::uint64_t generation = 0;
  std::string peer_device_id;

  friend bool operator==(const PeerPhaseEvent&, const PeerPhaseEvent&) = default;
};

// The next value of the process-wide generation counter shared by both kinds
// of event: 1 for the first event built in the process, then one more each.
// Thread-safe.
std::uint64_t next_peer_phase_generation();

// Build an event with a fresh generation.
PeerPhaseEvent make_transfer_phase_event(std::string peer_device_id, TransferPhase phase);
PeerPhaseEvent make_link_state_event(std::string peer_device_id, LinkPhase phase);

// Implemented by the shell. Neither operation fails.
class PeerPhaseListener {
 public:
  virtual ~PeerPhaseListener() = default;
  virtual void on_peer_transfer_phase(std::string_view peer_device_id, std::uint8_t phase,
                                      std::uint64_t generation) = 0;
  virtual void on_peer_link_state(std::string_view peer_device_id, std::uint8_t phase,
                                  std::uint64_t generation) = 0;
};

// Calls the listener operation that matches the event's kind.
void deliver_peer_phase(const PeerPhaseEvent& event, PeerPhaseListener& listener);

// Installs `listener` in the process-wide slot, replacing any earlier one;
// nullptr empties the slot. Thread-safe.
void set_peer_phase_listener(std::shared_ptr<PeerPhaseListener> listener);

// Hands the event to the installed listener, called with no lock held; with no
// listener it is dropped. A listener that throws loses that one event (logged
// as a warning); the exception does not reach the table. Thread-safe.
void emit_peer_phase(const PeerPhaseEvent& event);

}  // namespace qv::sm
