// Socket pinning: a platform may tie the core's sockets to a chosen network
// (the Wi-Fi network or a direct Wi-Fi group) through a `NetBinder` it
// registers process-wide. With none registered every socket follows the
// system's routing and every pinning step is skipped; that is the desktop
// program's normal state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/domain/error.h"

namespace qv::platform {

// The network a socket is tied to. The numbers are the pin state's values.
enum class PinTarget : std::uint8_t { Wifi = 0, PeerGroup = 1 };

// "Wifi" or "PeerGroup".
std::string_view pin_target_name(PinTarget t);

// The answer of NetBinder::pin when it did not fail.
enum class PinOutcome : std::uint8_t {
  Done,      // the socket is bound to the network
  Deferred,  // the platform cannot bind it yet; ask again later
};

// Implemented by a platform. Called on whichever thread dials, outside every
// core lock; implementations must be thread-safe and must not block for long.
class NetBinder {
 public:
  virtual ~NetBinder() = default;
  // Whether sockets are to be pinned at all.
  virtual bool pin_active() = 0;
  // Binds the socket `fd` (owned by the caller) to `target`'s network.
  virtual Result<PinOutcome> pin(int fd, PinTarget target) = 0;
  // Forgets the pin of a socket that will not be used; `fd` is still open.
  virtual void unpin(int fd) = 0;
  // This device's LAN IPv4 address (network byte order), when the platform knows it.
  virtual std::optional<std::array<std::uint8_t, 4>> local_ipv4() = 0;
};

// Fills the process-wide slot (the shell does so while wiring a core). A later
// call replaces the binder; nullptr empties the slot again.
void register_net_binder(std::shared_ptr<NetBinder> binder);

// The registered binder (a new shared reference) or nullptr. Holds "network
// binder registry lock" only to copy the reference.
std::shared_ptr<NetBinder> registered_net_binder();

// The calling thread's pin target: Wifi outside every with_pin_target scope.
PinTarget current_pin_target();

// Sets the calling thread's pin target and returns the previous one. For the
// scope below and the with_pin_target executor; other code has no reason to.
PinTarget exchange_pin_target(PinTarget t);

// Sets the calling thread's pin target for the lifetime of the object.
class PinTargetScope {
 public:
  explicit PinTargetScope(PinTarget t) : saved_(exchange_pin_target(t)) {}
  ~PinTargetScope() { exchange_pin_target(saved_); }
  PinTargetScope(const PinTargetScope&) = delete;
  PinTargetScope& operator=(const PinTargetScope&) = delete;

 private:
  PinTarget saved_;
};

// What a dial would pin to: 2 when no binder is registered or it reports
// pin_active() false; otherwise the calling thread's pin target (0 or 1).
inline constexpr std::uint8_t kPinStateUnpinned = 2;
std::uint8_t net_binder_pin_state();

// Pins `fd` to `target` through the registered binder and returns whether the
// pin is deferred. Without a binder it does nothing (not deferred). A binder
// error is logged at warn ("socket pin to {} refused: {}") and the socket stays
// unpinned (not deferred); the caller is not told.
bool pin_socket(int fd, PinTarget target);

}  // namespace qv::platform
