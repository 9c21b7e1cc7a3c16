#include "core/session/read_receipt.h"

#include "core/obs/log.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/transfer_history.h"

namespace qv::session {

void apply_read_receipt(CoreSession& core, std::string_view transfer_id, std::string_view authenticated_peer) {
  if (transfer_id.size() > kReadReceiptIdCap) {
    log::warn(kHistoryLogTarget, "dropping transfer-seen: transfer_id exceeds length cap",
              {{"len", transfer_id.size()}});
    return;
  }
  auto found = find_history_record(core, transfer_id);
  if (!found) return;
  // Only the device the send went to may say it was seen: another device of
  // the same account, or a line that proved nobody, may not.
  if (found->direction != HistoryDirection::Send || authenticated_peer.empty() ||
      found->peer_device_id != authenticated_peer) {
    log::warn(kHistoryLogTarget, "dropping transfer-seen: not a send to the authenticated peer");
    return;
  }
  const auto now = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
  auto written = change_transfer_history(core, [&](std::vector<TransferHistoryRecord>& records) {
    for (auto& r : records) {
      if (r.id != transfer_id) continue;
      if (r.seen_at) return false;  // a repeated receipt
      r.seen_at = now;
      return true;
    }
    return false;
  });
  if (!written) log::warn(kHistoryLogTarget, "persist read receipt failed", {{"error", format_qv_error(written.error())}});
}

}  // namespace qv::session
