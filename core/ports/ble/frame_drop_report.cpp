#include "core/ports/ble/frame_drop_report.h"

#include <string>

#include "core/obs/log.h"

namespace qv::ports {

namespace {
constexpr std::string_view kFrameDropTarget = "qv::wire::ble";
}  // namespace

void report_frame_dropped(const std::weak_ptr<FrameDropTarget>& core_weak, std::string_view conn_id,
                          FrameDropKind kind) {
  auto core = core_weak.lock();
  if (!core) return;
  const std::string conn8(conn_id.substr(0, 8));
  log::warn(kFrameDropTarget, "the radio DISCARDED a control frame this device believed it had sent",
            {{"conn", conn8}, {"kind", frame_drop_kind_name(kind)}});
  if (!core->has_conn_and_raw_link(conn_id)) return;
  switch (kind) {
    case FrameDropKind::NoLink:
      core->end_link(conn_id);
      break;
    case FrameDropKind::TooLarge:
      if (core->shrink_frame_budget_to_floor(conn_id)) {
        log::error(kFrameDropTarget,
                   "BLE control frame over the link's notify cap — OUR chunking is wrong for this link; shrunk to "
                   "the floor so the retransmit fits",
                   {{"conn", conn8}});
      }
      break;
    case FrameDropKind::QueueFull:
      break;
  }
}

}  // namespace qv::ports
