// The health of a data-plane listener, shared by the server's accept loop and
// its handle: the address it is bound to, and a re-bind request with a
// one-permit wake-up. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/ports/transports/socket_addr.h"

namespace qv::ports {

// The address a listener is bound to.
using ListenerAddr = SocketAddr;

class ListenerHealth {
 public:
  // Replaces the recorded address (under "listener health addr lock").
  void set_addr(std::optional<ListenerAddr> addr);
  // A copy of the recorded address.
  std::optional<ListenerAddr> addr() const;

  // Sets rebind_requested (release store), then wakes the waiter.
  void request_rebind();
  // Takes (reads and clears) rebind_requested.
  bool take_rebind_requested() { return rebind_requested_.exchange(false, std::memory_order_acq_rel); }

  // The wake-up keeps one permit: a wake given while nobody waits completes the
  // next wait at once. take_wake() consumes a stored permit.
  void wake();
  bool take_wake();
  // Called on every wake (the accept loop posts onto its runtime from here).
  void set_wake_hook(std::function<void()> hook);

 private:
  mutable std::mutex addr_mutex_;  // "listener health addr lock"
  std::optional<ListenerAddr> addr_;
  std::atomic<bool> rebind_requested_{false};
  std::atomic<bool> permit_{false};
  std::mutex hook_mutex_;
  std::function<void()> hook_;
};

// The free forms other areas name.
void set_listener_health_addr(ListenerHealth& health, std::optional<ListenerAddr> addr);
std::optional<ListenerAddr> listener_health_addr(const ListenerHealth& health);

}  // namespace qv::ports
