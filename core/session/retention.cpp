#include "core/session/retention.h"

#include <fmt/format.h>
#include <limits>

#include "core/obs/log.h"
#include "core/services/groups/group_sends.h"
#include "core/session/app_settings.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/retention_prefs.h"
#include "core/session/store_file.h"
#include "core/session/transfer_history.h"

namespace qv::session {

std::int64_t retention_cutoff(std::uint64_t now_secs, std::uint32_t days) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = now_secs > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(now_secs);
  // days x 86400 fits easily: 2^32 x 86400 < 2^49.
  return now - static_cast<std::int64_t>(days) * 86400;
}

Status set_auto_delete_days(CoreSession& core, std::optional<std::uint32_t> days) {
  if (days && (*days < 1 || *days > kAutoDeleteMaxDays)) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("auto-delete window must be 1..={} days, got {}", kAutoDeleteMaxDays, *days));
  }
  Status written = core.retention_write_lock().with([&](std::monostate&) -> Status {
    auto s = write_store_file(core.data_dir(), kRetentionPrefsFile, serialize_retention_prefs(days),
                              "write retention prefs");
    if (!s) return s;
    core.auto_delete_days().with([&](std::optional<std::uint32_t>& d) { d = days; });
    return {};
  });
  if (!written) return written;
  notify_settings_changed(core);
  retention_sweep(core);
  return {};
}

std::optional<std::uint32_t> current_auto_delete_days(CoreSession& core) {
  return core.auto_delete_days().with([](const std::optional<std::uint32_t>& d) { return d; });
}

void retention_sweep(CoreSession& core) {
  const auto days = current_auto_delete_days(core);
  if (!days) return;
  const std::int64_t cutoff = retention_cutoff(core.clock().unix_ms() / 1000, *days);
  groups::drop_group_sends_before(core, cutoff, "retention");
  std::size_t pruned = 0;
  auto s = change_transfer_history(core, [&](std::vector<TransferHistoryRecord>& records) {
    pruned = std::erase_if(records, [&](const TransferHistoryRecord& r) { return r.ended_at < cutoff; });
    return pruned > 0;
  });
  if (!s) {
    log::warn(kHistoryLogTarget, "retention sweep persist failed", {{"error", format_qv_error(s.error())}});
    return;
  }
  if (pruned > 0) log::debug(kHistoryLogTarget, "retention sweep", {{"pruned", pruned}, {"days", *days}});
}

}  // namespace qv::session
