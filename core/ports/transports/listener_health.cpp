#include "core/ports/transports/listener_health.h"

namespace qv::ports {

void ListenerHealth::set_addr(std::optional<ListenerAddr> addr) {
  std::lock_guard lock(addr_mutex_);
  addr_ = std::move(addr);
}

std::optional<ListenerAddr> ListenerHealth::addr() const {
  std::lock_guard lock(addr_mutex_);
  return addr_;
}

void ListenerHealth::request_rebind() {
  rebind_requested_.store(true, std::memory_order_release);
  wake();
}

void ListenerHealth::wake() {
  permit_.store(true, std::memory_order_release);
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = hook_;
  }
  if (hook) hook();
}

bool ListenerHealth::take_wake() { return permit_.exchange(false, std::memory_order_acq_rel); }

void ListenerHealth::set_wake_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
}

void set_listener_health_addr(ListenerHealth& health, std::optional<ListenerAddr> addr) {
  health.set_addr(std::move(addr));
}

std::optional<ListenerAddr> listener_health_addr(const ListenerHealth& health) { return health.addr(); }

}  // namespace qv::ports
