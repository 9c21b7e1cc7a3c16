// The clipboard connections this device dialled lately, one per device
// (under "clip wire cache lock"), so a fetch right after a push or an
// announcement reuses the open line instead of dialling and exchanging keys
// again. Holding an entry keeps its line open; entries as old as the reuse
// bound or older are dropped whenever the cache is consulted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/named_mutex.h"
#include "core/ports/transports/control_transport.h"

namespace qv::clipboard {

struct CachedClipWire {
  std::shared_ptr<ports::ControlTransport> line;
  std::shared_ptr<const crypto::SecretBytes> kex_secret;
  std::uint64_t stored_mono_ms = 0;
};

class ClipWireCache {
 public:
  // Replaces the device's entry.
  void store(const std::string& device_id, CachedClipWire wire);
  // Drops entries `max_age_ms` old or older, then the device's entry, if any.
  std::optional<CachedClipWire> fresh(std::string_view device_id, std::uint64_t now_mono_ms, std::uint64_t max_age_ms);
  void drop(std::string_view device_id);
  // Closes nothing itself: dropping the entries lets their lines go.
  void clear();

 private:
  NamedMutex<std::map<std::string, CachedClipWire, std::less<>>> entries_{"clip wire cache lock"};
};

}  // namespace qv::clipboard
