/*
 * Turns a device's seen flag into a Seen or Stale row and, when the row map reports a change,
 * queues a log line in the TableOutput that the caller passes in.
 */
#include "core/domain/sm/peer_presence_table.h"

#include "core/domain/sm/sm_names.h"

namespace qv::sm {

std::string_view state_name(PeerPresenceState s) {
  switch (s) {
    case PeerPresenceState::Seen: return "Seen";
    case PeerPresenceState::Stale: return "Stale";
  }
  return "Seen";
}

void PeerPresenceTable::update(std::string_view device_key, bool seen, std::int64_t now, std::string_view cause,
                               TableOutput& out) {
  std::string key(device_key);
  const auto state = seen ? PeerPresenceState::Seen : PeerPresenceState::Stale;
  // Repeating the state the row already has is no change, so nothing is logged.
  if (auto change = rows_.upsert(key, state, now)) {
    out.add(make_record(kPeerPresence, std::move(key), {}, {}, *change, cause));
  }
}

void PeerPresenceTable::remove(std::string_view device_key, std::string_view cause, TableOutput& out) {
  // update is handed its time; a removal reads the clock itself.
  if (auto change = rows_.remove(device_key, to_row_ms(clock_.mono_ms()))) {
    out.add(make_record(kPeerPresence, std::string(device_key), {}, {}, *change, cause));
  }
}

}  // namespace qv::sm
