// Retention: the auto-delete window (retention_prefs.json) and the sweep that
// drops transfer history records and group sends older than it. The sweep
// runs at open, after every change of the window and on foreground.
// Blocking on the disk: call from a plain thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/domain/error.h"

namespace qv::session {

class CoreSession;

inline constexpr std::uint32_t kAutoDeleteMaxDays = 3650;

// Validates (none or 1..=3650: InvalidArgument "auto-delete window must be
// 1..=3650 days, got {}"), writes the file (Io "write retention prefs: {}";
// the old window then stays), stores, notifies settings changed, sweeps.
Status set_auto_delete_days(CoreSession& core, std::optional<std::uint32_t> days);

std::optional<std::uint32_t> current_auto_delete_days(CoreSession& core);

// Drops group sends started and history records ended before now - days x
// 86400 (a record ending exactly at the cutoff stays); writes and notifies
// only what changed. Failures are logged. Nothing when no window is set.
void retention_sweep(CoreSession& core);

// now - days x 86400, saturating at the signed 64-bit range.
std::int64_t retention_cutoff(std::uint64_t now_secs, std::uint32_t days);

}  // namespace qv::session
