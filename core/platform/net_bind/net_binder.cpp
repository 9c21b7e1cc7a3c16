/*
 * Holds the process-wide binder and the per-thread pin target, and turns a binder's answer into
 * what a dial needs to know. Callers take a shared reference out of the slot and call the binder
 * after the lock is released, so a binder replaced meanwhile stays alive until they finish.
 */
#include "core/platform/net_bind/net_binder.h"

#include <string>

#include <fmt/format.h>

#include "core/domain/named_mutex.h"
#include "core/obs/log.h"
#include "core/platform/log_targets.h"
#include "core/platform/net_bind/net_binder_internal.h"

namespace qv::platform {
namespace {

NamedMutex<std::shared_ptr<NetBinder>>& net_binder_slot() {
  // Never destroyed: threads may still dial while the process exits.
  static auto* slot = new NamedMutex<std::shared_ptr<NetBinder>>("network binder registry lock");
  return *slot;
}

// Belongs to the thread, not to a task: work that moves to another thread sees that thread's
// target, which starts as Wifi.
thread_local PinTarget t_pin_target = PinTarget::Wifi;

}  // namespace

std::string_view pin_target_name(PinTarget t) {
  switch (t) {
    case PinTarget::Wifi:
      return "Wifi";
    case PinTarget::PeerGroup:
      return "PeerGroup";
  }
  return "Wifi";
}

void register_net_binder(std::shared_ptr<NetBinder> binder) {
  // The old binder, if any, is released outside the lock.
  net_binder_slot().with([&](std::shared_ptr<NetBinder>& slot) { slot.swap(binder); });
}

std::shared_ptr<NetBinder> registered_net_binder() {
  return net_binder_slot().with([](const std::shared_ptr<NetBinder>& slot) { return slot; });
}

PinTarget current_pin_target() { return t_pin_target; }

PinTarget exchange_pin_target(PinTarget t) {
  // The old value is handed back so that nested scopes can each restore what they found.
  const PinTarget old = t_pin_target;
  t_pin_target = t;
  return old;
}

std::uint8_t net_binder_pin_state() {
  const auto binder = registered_net_binder();
  if (!binder || !binder->pin_active()) return kPinStateUnpinned;
  // Gives 0 for Wifi or 1 for PeerGroup, which cannot collide with kPinStateUnpinned, 2.
  return static_cast<std::uint8_t>(current_pin_target());
}

namespace detail {

PinAttempt pin_with(NetBinder& binder, int fd, PinTarget target) {
  auto r = binder.pin(fd, target);
  if (!r) {
    log::warn(kNetBindLogTarget,
              fmt::format("socket pin to {} refused: {}", pin_target_name(target), format_qv_error(r.error())));
    return PinAttempt::Unpinned;
  }
  switch (*r) {
    case PinOutcome::Done:
      return PinAttempt::Pinned;
    case PinOutcome::Deferred:
      return PinAttempt::Deferred;
  }
  // Reached only if a binder returns a value outside the enumerators; the socket is then used as
  // it is.
  return PinAttempt::Unpinned;
}

}  // namespace detail

bool pin_socket(int fd, PinTarget target) {
  const auto binder = registered_net_binder();
  if (!binder) return false;
  // Pinned and Unpinned both come back as false, so false does not mean that the socket is bound.
  return detail::pin_with(*binder, fd, target) == detail::PinAttempt::Deferred;
}

}  // namespace qv::platform
