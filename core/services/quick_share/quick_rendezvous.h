// The seeking device's quick-share rendezvous over BLE: the slot a typed code
// or a scanned card arms with its token, matched against every sighting; the
// typed code's dial in flight; and the back-off of a peripheral whose dial
// was refused (2, 4, 8, then 16 s for every later refusal).
//
// Thread-safe: the slot sits behind "quick rendezvous lock", the dial in
// flight behind "pending quick code lock", each taken alone. Times are the
// caller's: unix ms for expiries, monotonic ms for the back-off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/domain/crypto/nearby/quick_share_rendezvous_token.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"

namespace qv::pairing {
struct SharedEngine;
}
namespace qv::platform {
template <class T>
class Watch;
}

namespace qv::quick_share {

// Where a typed code's outcome goes (the pairing id, or the error); the
// command waiting on it reads it once and leaves.
class TypedCodeWait {
 public:
  TypedCodeWait();
  ~TypedCodeWait();
  TypedCodeWait(const TypedCodeWait&) = delete;
  TypedCodeWait& operator=(const TypedCodeWait&) = delete;
  // Changes once an outcome is delivered: the waiting command wakes for it
  // instead of at its next look.
  platform::Watch<bool>& delivered_signal() { return *delivered_; }
  // False when the command already left or an outcome was delivered.
  bool deliver(Result<std::string> outcome);
  // The outcome once delivered (taken out).
  std::optional<Result<std::string>> take();
  // The command stopped waiting: later deliveries fail.
  void leave();

 private:
  struct State {
    std::optional<Result<std::string>> outcome;
    bool gone = false;
    bool delivered = false;
  };
  NamedMutex<State> state_{"typed code wait lock"};
  std::unique_ptr<platform::Watch<bool>> delivered_;
};

struct ScannedQrTarget {
  std::shared_ptr<pairing::SharedEngine> session;
  std::string pairing_id;
};
struct TypedCodeTarget {
  std::string code;
  std::shared_ptr<TypedCodeWait> wait;
};
using RendezvousTarget = std::variant<ScannedQrTarget, TypedCodeTarget>;

// A rendezvous dial in flight (a typed code's, or a scanned card's), until
// its link comes up or the dial fails.
struct PendingQuickCode {
  std::string peripheral;
  RendezvousTarget target;
  nearby::RendezvousToken token{};
  std::uint64_t expiry = 0;  // unix ms
};

struct RendezvousArm {
  RendezvousTarget target;
  nearby::RendezvousToken token{};
  std::uint64_t expiry = 0;  // unix ms
};

// What a sighting of an armed token does.
enum class SightingVerdict : std::uint8_t { NoMatch, BackingOff, Dial };

class QuickRendezvousSlot {
 public:
  // Arms the slot (an earlier target is dropped, and the refusal record).
  void arm(RendezvousArm arm);
  // Empties the slot's target.
  void clear();
  // Empties the slot when it still waits for `token`.
  void clear_if(const nearby::RendezvousToken& token);
  // A sighting of `token` at `peripheral`: Dial takes the target out.
  SightingVerdict on_sighting(std::string_view peripheral, const nearby::RendezvousToken& token,
                              std::uint64_t unix_now, std::uint64_t mono_now, std::optional<RendezvousArm>& taken);
  // A refused or failed dial of a target taken at a sighting: re-armed with
  // the back-off when its expiry is ahead and the slot is empty (true), else
  // handed back to the caller to fail.
  bool rearm_after_refusal(std::string_view peripheral, RendezvousArm& arm, std::uint64_t unix_now,
                           std::uint64_t mono_now);
  // The back-off after one more refusal of `peripheral`: the wait in ms.
  std::uint64_t note_refusal(std::string_view peripheral, std::uint64_t mono_now);
  bool armed() const;
  // A dial the slot armed was refused (the record outlives the target).
  bool refusal_recorded() const;
  // A scanned card's slot whose expiry came: its target (taken out).
  std::optional<ScannedQrTarget> take_expired_scan(const nearby::RendezvousToken& token, std::uint64_t unix_now);
  // The token a scanned card armed the slot with, while it waits.
  bool holds_scan(const nearby::RendezvousToken& token) const;

  // --- the dial in flight ---
  void set_pending(PendingQuickCode pending);
  std::optional<PendingQuickCode> take_pending(std::string_view peripheral);
  void clear_pending();

 private:
  struct Refusal {
    std::string peripheral;
    std::uint64_t deadline = 0;  // monotonic ms
    std::uint32_t refusals = 0;
  };
  struct Slot {
    std::optional<RendezvousTarget> target;
    nearby::RendezvousToken token{};
    std::uint64_t expiry = 0;
    std::optional<Refusal> refusal;
  };
  static std::uint64_t note_refusal_locked(Slot& s, std::string_view peripheral, std::uint64_t mono_now);
  mutable NamedMutex<Slot> slot_{"quick rendezvous lock"};
  NamedMutex<std::optional<PendingQuickCode>> pending_{"pending quick code lock"};
};

}  // namespace qv::quick_share
