// `ble_link`: the state of this device's BLE link to each peer. Driven by the
// BLE link service; every change is logged and sent to the peer-phase slot as
// a link-state event.
//
// Lives inside the BLE link service and is guarded by its lock: the class
// itself is not thread-safe. Operations add their log lines and events to a
// TableOutput that the owner flushes after releasing its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/sm/peer_phase.h"
#include "core/domain/sm/row_map.h"
#include "core/domain/sm/table_output.h"

namespace qv::sm {

enum class BleLinkState : std::uint8_t { Dialing = 0, Up = 1, UpAuth = 2, Unproven = 3, Abandoned = 4 };
std::string_view state_name(BleLinkState s);

// The link phase the front end sees for a row in `s`. A link that is up but
// must prove itself again shows as plain "up".
LinkPhase link_phase_of(BleLinkState s);

// What the BLE link keeps beside a row's state: who dialed, which conn and
// device it names, who owns it now, and whether a dial still holds the slot.
struct BleLinkPayload {
  bool inbound = false;                    // the peer dialed this device
  std::optional<std::string> conn_id;      // the link's conn, once known
  std::optional<std::string> device_id;    // the device the row stands for, once known
  std::optional<std::string> label;        // the link's current owner
  bool hold = false;                       // a dial keeps the slot until it settles
  std::int64_t hold_set = 0;               // monotonic ms the hold was set
  std::uint64_t dial_no = 0;               // the dial that made the row (0: none)
};
using BleLinkRows = RowMap<std::string, BleLinkState, BleLinkPayload>;

class BleLinkTable {
 public:
  // Inserts or moves the peer's row. `now` is monotonic ms.
  void upsert(std::string_view peer, BleLinkState state, std::int64_t now, std::string_view cause, TableOutput& out);
  // As above, then stores `payload` in the row whether or not the state changed.
  void upsert(std::string_view peer, BleLinkState state, const BleLinkPayload& payload, std::int64_t now,
              std::string_view cause, TableOutput& out);
  // The payload of the peer's row, or null; valid until the row changes.
  BleLinkPayload* payload_of(std::string_view peer);
  // Removes the peer's row; its link phase becomes "down".
  void remove(std::string_view peer, std::int64_t now, std::string_view cause, TableOutput& out);

  // One link-state event per row with its current phase and a fresh
  // generation; used right after a new peer-phase listener is installed.
  void replay_link_states(TableOutput& out) const;

  const BleLinkRows& rows() const { return rows_; }

 private:
  BleLinkRows rows_;
};

}  // namespace qv::sm
