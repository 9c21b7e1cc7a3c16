// The slot that holds the current AWDL peer link as a PlatformStream: the
// platform's AWDL adapter installs a stream while its link is up and empties
// the slot when it goes; the core's AWDL bridge reads the current stream each
// time it needs a link. The process has one (platform_stream_slot()); tests
// make their own so two bridges can live in one process.
//
// Thread-safe ("platform stream slot" lock, held only to swap or read).
#pragma once

#include <memory>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/platform_stream.h"

namespace qv::platform {

class PlatformStreamSlot {
 public:
  // Puts `stream` (or nothing) in and returns what was there.
  std::shared_ptr<ports::PlatformStream> install(std::shared_ptr<ports::PlatformStream> stream);
  // The current stream, or null.
  std::shared_ptr<ports::PlatformStream> current() const;
  // Empties the slot only when it still holds `stream`; true when it did.
  bool remove_if_current(const std::shared_ptr<ports::PlatformStream>& stream);

 private:
  NamedMutex<std::shared_ptr<ports::PlatformStream>> slot_{"platform stream slot"};
};

// The process-wide slot, created empty on first use.
PlatformStreamSlot& platform_stream_slot();

}  // namespace qv::platform
