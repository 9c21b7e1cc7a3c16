// The core's handling of a frame the radio reports it could not deliver: a
// "no-link" drop tears the conn down, a "too-large" drop shrinks the conn's
// frame budget to the floor so the sender's retransmission fits, a
// "queue-full" drop is only logged.
//
// Runs on the radio's queue; takes only the locks the target takes.
#pragma once

#include <memory>
#include <string_view>

#include "core/ports/ble/ble_radio.h"

namespace qv::ports {

// What the handling needs of the BLE link.
class FrameDropTarget {
 public:
  virtual ~FrameDropTarget() = default;
  // Whether a radio is registered and the router holds both the conn's
  // record and its raw link.
  virtual bool has_conn_and_raw_link(std::string_view conn_id) = 0;
  // Ends the link as a lost one (ble_on_disconnected).
  virtual void end_link(std::string_view conn_id) = 0;
  // Sets the conn's frame budget to the floor (20); false when the router no
  // longer has the conn.
  virtual bool shrink_frame_budget_to_floor(std::string_view conn_id) = 0;
};

// Logs the drop as a warning, then acts by kind as above. Nothing happens
// when the core is gone, and nothing beyond the warning when the conn or its
// raw link is unknown.
void report_frame_dropped(const std::weak_ptr<FrameDropTarget>& core, std::string_view conn_id, FrameDropKind kind);

}  // namespace qv::ports
