/*
 * Reads and changes the session's in-memory AppPrefs and keeps the stored file in step with it.
 * Every setter ends in update_app_settings_if, which takes the data lock inside the write lock, so
 * changes reach the disk in the order they were made in memory. The getters copy one field out
 * under the data lock and never touch the file. Presence alone has an effect beyond the record:
 * once the store has succeeded, it starts or stops the heartbeat and the signalling connection.
 */
#include "core/session/app_settings.h"

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/store_file.h"

namespace qv::session {
namespace {

// Runs once per set_presence_online(true) on its own thread; ends at once
// when the session is gone or stopping.
void presence_rearm(const std::weak_ptr<CoreSession>& weak) {
  auto core = weak.lock();
  if (!core || core->stopping()) return;
  auto port = core->presence_port();
  const QvError none(ErrorKind::Transport, "no signal server configured");
  Status ws = port ? port->signal_client_or_connect() : fail(none);
  // A failed connect does not end the run: the heartbeat is still started. Both failures are only
  // logged, since the setting itself is already stored.
  if (!ws) log::debug(kPresenceLogTarget, fmt::format("presence re-arm: no WS ({})", format_qv_error(ws.error())));
  Status hb = port ? port->start_heartbeat() : fail(none);
  if (!hb) {
    log::debug(kPresenceLogTarget, fmt::format("presence re-arm: no heartbeat ({})", format_qv_error(hb.error())));
  }
}

}  // namespace

bool presence_online(CoreSession& core) {
  return core.app_settings().with([](const AppPrefs& p) { return p.presence_online; });
}

bool read_receipts_enabled(CoreSession& core) {
  return core.app_settings().with([](const AppPrefs& p) { return p.read_receipts; });
}

std::optional<std::uint32_t> auto_lock_minutes(CoreSession& core) {
  return core.app_settings().with([](const AppPrefs& p) { return p.auto_lock_minutes; });
}

Status update_app_settings_if(CoreSession& core, const std::function<bool(AppPrefs&)>& change) {
  bool changed = false;
  // Held across encoding and writing, so two writers cannot store their bytes in the opposite
  // order to their changes.
  Status written = core.app_settings_write_lock().with([&](std::monostate&) -> Status {
    std::string bytes;
    core.app_settings().with([&](AppPrefs& p) {
      changed = change(p);
      if (changed) bytes = serialize_app_prefs(p);
    });
    // A declined change leaves `bytes` empty; going on would replace the file with nothing.
    if (!changed) return {};
    return write_store_file(core.data_dir(), kAppSettingsFile, bytes, "write app settings");
  });
  if (!written) return written;
  if (changed) notify_settings_changed(core);
  return {};
}

Status update_app_settings(CoreSession& core, const std::function<void(AppPrefs&)>& change) {
  return update_app_settings_if(core, [&](AppPrefs& p) {
    change(p);
    // Setting a value it already has therefore still rewrites the file and notifies.
    return true;
  });
}

Status set_presence_online(CoreSession& core, bool on) {
  if (auto s = update_app_settings(core, [on](AppPrefs& p) { p.presence_online = on; }); !s) return s;
  if (on) {
    auto worker = PlainThread::try_start("qv-presence", [weak = core.weak_from_this()] { presence_rearm(weak); });
    // A thread that cannot start is no error to the caller, because the setting has been stored by
    // now.
    if (!worker) {
      log::warn(kPresenceLogTarget, "presence re-arm worker could not start",
                {{"error", format_qv_error(worker.error())}});
    } else {
      worker->detach();
    }
    return {};
  }
  if (auto port = core.presence_port()) {
    port->stop_heartbeat();
    port->disconnect_signal_server_after_transfers();
  }
  return {};
}

Status set_read_receipts(CoreSession& core, bool on) {
  return update_app_settings(core, [on](AppPrefs& p) { p.read_receipts = on; });
}

Status set_auto_lock_minutes(CoreSession& core, std::optional<std::uint32_t> minutes) {
  // Zero is refused, not read as "off"; only an empty optional turns auto-lock off.
  if (minutes && (*minutes < 1 || *minutes > kAutoLockMaxMinutes)) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("auto-lock window must be 1..={} minutes, got {}", kAutoLockMaxMinutes, *minutes));
  }
  return update_app_settings(core, [minutes](AppPrefs& p) { p.auto_lock_minutes = minutes; });
}

void notify_settings_changed(CoreSession& core) {
  // The slot stays locked during the call, so the listener cannot be replaced halfway through it.
  core.offer_listener_slot().with([](std::shared_ptr<OfferListener>& l) {
    if (l) l->on_settings_changed();
  });
}

}  // namespace qv::session
