// The core's entries for what a BLE radio reports: links that came up,
// frames received, links lost, dials that failed, sightings, capabilities and
// phase, advertising and scanning state, and frames the radio could not
// deliver. The BLE link implements it; tests record the calls.
//
// A radio holds its reports object weakly: each report first upgrades the
// handle and, when the core is gone, drops the report and what it carried.
// Every entry runs on the radio's serial queue, one at a time, and must never
// wait for the network; work that may block leaves through channels or tasks.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/ports/ble/ble_radio.h"

namespace qv::ports {

// The scan state a radio reports after scan commands and power changes.
enum class ScanReport : std::uint8_t { Running = 0, Stopped = 1, Refused = 2 };

class BleRadioReports {
 public:
  virtual ~BleRadioReports() = default;

  // A link is up: a central link once subscribed (is_central), a served
  // central at its first write (before that frame is routed). att_mtu is in
  // 23..517.
  virtual void ble_on_connected(std::string_view conn_id, std::string_view peer_key, bool is_central,
                                std::uint16_t att_mtu) = 0;
  // One frame a peer wrote or notified on the link. The radio does not act on
  // what the core makes of it.
  virtual void ble_router_inbound(std::string_view conn_id, crypto::ByteView frame) = 0;
  // A link that was up ended; also sent by the core itself for a "no-link" drop.
  virtual void ble_on_disconnected(std::string_view conn_id) = 0;
  // A central link ended before it was up.
  virtual void ble_on_dial_failed(std::string_view peer_key) = 0;
  // An advert or a tag read of a peer: its beacon bytes (possibly empty; a
  // leading zero byte marks a non-connectable advert) and RSSI (0 for a tag read).
  virtual void ble_sighting(std::string_view peer_key, crypto::ByteView beacon, std::int32_t rssi) = 0;
  // The radio's capabilities and phase changed (central power state).
  virtual void ble_caps_and_phase(RadioCaps caps, RadioAvail phase) = 0;
  // Advertising went up (true) or down or was refused (false).
  virtual void ble_advertising(bool up) = 0;
  virtual void ble_scan(ScanReport state) = 0;
  // A frame the radio could not deliver (report_frame_dropped).
  virtual void ble_frame_dropped(std::string_view conn_id, FrameDropKind kind) = 0;
};

}  // namespace qv::ports
