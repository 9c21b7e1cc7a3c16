// `peer_presence`: whether a device is currently seen on any transport.
//
// Lives inside the unified device registry and is guarded by the registry's
// lock: the class itself is not thread-safe. Operations add their log lines to
// a TableOutput that the owner flushes after releasing its lock. The clock
// given at construction must outlive the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/sm/row_map.h"
#include "core/domain/sm/table_output.h"
#include "core/platform/clocks.h"

namespace qv::sm {

enum class PeerPresenceState : std::uint8_t { Seen = 0, Stale = 1 };
std::string_view state_name(PeerPresenceState s);

struct PeerPresencePayload {};
using PeerPresenceRows = RowMap<std::string, PeerPresenceState, PeerPresencePayload>;

class PeerPresenceTable {
 public:
  explicit PeerPresenceTable(const Clock& clock = system_clock()) : clock_(clock) {}

  // After any change to the device's transport legs: Seen when at least one
  // leg is present, else Stale. `now` is monotonic ms.
  void update(std::string_view device_key, bool seen, std::int64_t now, std::string_view cause, TableOutput& out);
  // When the registry drops the device.
  void remove(std::string_view device_key, std::string_view cause, TableOutput& out);

  const PeerPresenceRows& rows() const { return rows_; }

 private:
  const Clock& clock_;
  PeerPresenceRows rows_;
};

}  // namespace qv::sm
