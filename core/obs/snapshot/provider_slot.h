// One slot of a snapshot section provider: the subsystem that owns a piece of
// state registers a function that reads it (under the owner's own locks) into
// a plain value, and the snapshot calls it when it builds that section.
//
//   ProviderSlot<ClipboardRead> clipboard{"clipboard"};
//   clipboard.set([weak = std::weak_ptr(svc)] {
//     auto s = weak.lock();
//     return s ? s->introspect() : ClipboardRead{};
//   });
//   ClipboardRead r = clipboard.read();   // T{} while nothing is registered
//
// Thread-safe. The slot's lock is held only to copy the provider out; the
// provider runs with no snapshot lock held, so it may take its owner's locks.
// A provider may still run once after it was replaced or cleared, so it should
// hold its owner weakly.
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "core/domain/named_mutex.h"
#include "core/obs/fatal.h"
#include "core/obs/log.h"

namespace qv::obs::snapshot {

inline constexpr std::string_view kProviderLogTarget = "qv::svc::introspect";
inline constexpr std::string_view kProviderFailedMessage = "snapshot section provider failed; showing its empty form";

template <class T, class... Args>
class ProviderSlot {
 public:
  using Provider = std::function<T(Args...)>;

  // `section` names the slot in the log line of a failing provider.
  explicit ProviderSlot(std::string_view section) : section_(section) {}
  ProviderSlot(const ProviderSlot&) = delete;
  ProviderSlot& operator=(const ProviderSlot&) = delete;

  // Installs `provider`, replacing an earlier one; an empty function clears.
  void set(Provider provider) {
    auto next = provider ? std::make_shared<const Provider>(std::move(provider)) : nullptr;
    slot_.with([&](std::shared_ptr<const Provider>& p) { p.swap(next); });
    // The old provider (now in `next`) is dropped here, outside the lock.
  }
  void clear() { set(Provider{}); }
  bool installed() const {
    return slot_.with([](const std::shared_ptr<const Provider>& p) { return p != nullptr; });
  }

  // The provider's answer, or T{} (the section's empty form) when none is
  // installed or the provider threw (logged). Running out of memory is fatal.
  // Never throws.
  T read(Args... args) const {
    const auto provider = slot_.with([](const std::shared_ptr<const Provider>& p) { return p; });
    if (!provider) return T{};
    try {
      return (*provider)(args...);
    } catch (const std::bad_alloc&) {
      fatal("snapshot: out of memory");
    } catch (...) {
      log::warn(kProviderLogTarget, kProviderFailedMessage, {{"section", section_}});
      return T{};
    }
  }

 private:
  std::string_view section_;
  NamedMutex<std::shared_ptr<const Provider>> slot_{"snapshot provider lock"};
};

}  // namespace qv::obs::snapshot
