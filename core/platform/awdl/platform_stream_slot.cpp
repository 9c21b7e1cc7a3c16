/*
 * Swaps, reads and conditionally empties one shared stream pointer, each as a single step under
 * the slot's lock.
 */
#include "core/platform/awdl/platform_stream_slot.h"

namespace qv::platform {

std::shared_ptr<ports::PlatformStream> PlatformStreamSlot::install(std::shared_ptr<ports::PlatformStream> stream) {
  return slot_.with([&](auto& s) { return std::exchange(s, std::move(stream)); });
}

std::shared_ptr<ports::PlatformStream> PlatformStreamSlot::current() const {
  return slot_.with([](const auto& s) { return s; });
}

bool PlatformStreamSlot::remove_if_current(const std::shared_ptr<ports::PlatformStream>& stream) {
  // Declared outside the lambda so that the slot's reference is dropped after the lock is
  // released. A stream installed meanwhile by someone else compares unequal and stays.
  std::shared_ptr<ports::PlatformStream> taken;
  const bool was = slot_.with([&](auto& s) {
    if (s != stream) return false;
    taken = std::move(s);
    return true;
  });
  return was;
}

PlatformStreamSlot& platform_stream_slot() {
  static auto* slot = new PlatformStreamSlot();  // never destroyed: adapters may still swap at exit
  return *slot;
}

}  // namespace qv::platform
