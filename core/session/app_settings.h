// The device-wide settings of a session (AppPrefs, app_settings.json): the
// readers and writers behind the settings commands, and the settings-changed
// notification other services call too.
//
// Readers take "app settings lock" for the read only. Writers run on a plain
// thread (they write the file): each change is applied and encoded under the
// data lock while the store's write lock is held, the data lock is released,
// the file written, the write lock released, and only then
// notify_settings_changed runs, followed by the writer's extra effect. A
// failed write keeps the new value in memory (readers see it) and sends no
// notification.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/domain/error.h"
#include "core/session/app_prefs.h"

namespace qv::session {

class CoreSession;

inline constexpr std::uint32_t kAutoLockMaxMinutes = 1440;

bool presence_online(CoreSession& core);
bool read_receipts_enabled(CoreSession& core);
std::optional<std::uint32_t> auto_lock_minutes(CoreSession& core);

// Stores `on`, then: true starts the presence re-arm worker (a thread holding
// a weak handle) and returns without waiting; false stops the heartbeat and
// lets the signalling client go: at once when no peer transfer is in flight,
// else once none is, so relayed transfers are not cut. Errors: Internal "encode
// app settings: {}", Io "write app settings: {}" (no presence effect then).
Status set_presence_online(CoreSession& core, bool on);
// Errors as set_presence_online.
Status set_read_receipts(CoreSession& core, bool on);
// `minutes` must be none or 1..=1440: InvalidArgument "auto-lock window must
// be 1..=1440 minutes, got {}" before anything changes; else as above.
Status set_auto_lock_minutes(CoreSession& core, std::optional<std::uint32_t> minutes);

// The settings update every writer shares: `change` runs under "app settings
// lock", then encode, write, notify. The errors above.
Status update_app_settings(CoreSession& core, const std::function<void(AppPrefs&)>& change);
// As update_app_settings, but `change` may decline (return false): then
// nothing is written or notified and the result is success.
Status update_app_settings_if(CoreSession& core, const std::function<bool(AppPrefs&)>& change);

// Calls the offer listener's on_settings_changed under "offer listener lock";
// nothing when none is installed. Never call with a data lock held.
void notify_settings_changed(CoreSession& core);

}  // namespace qv::session
