/*
 * Cleans up what an earlier run left on disk and settles this device's signed type or its
 * revocation while a session opens. The two cleanups work on paths, and the scratch one also takes
 * the time and process id as arguments, so they need no session. The two identity steps work on an
 * open CoreSession and share its identity and revoked mark. The type step has to come before the
 * wipe, since a successful wipe leaves no certificate to read. Failures are ignored or logged and
 * never reach the caller as an error.
 */
#include "core/session/boot_repairs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "core/identity/cert/cert_body.h"
#include "core/identity/state/self_cert_changes.h"
#include "core/identity/wipe/wipe_local_identity.h"
#include "core/obs/log.h"
#include "core/platform/posix/write_atomic.h"
#include "core/services/accounts/profile_fields.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/sign_out.h"

namespace qv::session {
namespace {

// An empty type is skipped so that a type published earlier is not overwritten with a blank; the
// os field is written regardless.
void publish_device_profile_fields(CoreSession& core, const identity::IdentityState& id, std::string_view type) {
  const std::string& device_id = id.device_id.text();
  if (!type.empty()) accounts::set_profile_field(core, "device." + device_id + ".device_type", type);
  accounts::set_profile_field(core, "device." + device_id + ".os", "linux");
}

}  // namespace

void remove_clipboard_staging(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove_all(data_dir / "clipboard", ec);
}

std::size_t reclaim_dataplane_scratch(const std::filesystem::path& parent, std::uint64_t now_secs, pid_t own_pid) {
  // The closing dash keeps one process id from matching a longer one: for pid 12 the prefix ends
  // in "12-", which does not match a folder of pid 123.
  const std::string own_prefix = std::string(kScratchPrefix) + std::to_string(own_pid) + "-";
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return 0;
  // Names are gathered first and deleted after the directory is closed, because removing entries
  // during a readdir scan can disturb the scan.
  std::vector<std::string> doomed;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.size() < kScratchPrefix.size() || !name.starts_with(kScratchPrefix) || name.starts_with(own_prefix))
      continue;
    struct ::stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto owner = platform::parse_owner_tag(name.substr(kScratchPrefix.size()));
    // A folder that names its process's start time is reclaimed at once when
    // that process is gone: it may hold a whole received file in the clear.
    if (owner && owner->started) {
      if (platform::owner_state(owner->pid, owner->started) == platform::OwnerState::Gone) doomed.emplace_back(name);
      // Reached for owners that are not Gone too, so a folder naming a start time never falls
      // through to the age rule below.
      continue;
    }
    // A time before 1970 or in the future keeps the folder. Without this test the unsigned
    // subtraction below would wrap to a huge age and doom a fresh folder.
    if (st.st_mtim.tv_sec < 0 || static_cast<std::uint64_t>(st.st_mtim.tv_sec) > now_secs) continue;
    if (now_secs - static_cast<std::uint64_t>(st.st_mtim.tv_sec) < kScratchMaxAgeSecs) continue;
    if (owner && platform::process_alive(owner->pid)) continue;
    doomed.emplace_back(name);
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const auto& name : doomed) {
    // On failure remove_all returns the largest unsigned value, which passes the "> 0" test, so
    // the error code must be checked as well.
    std::error_code ec;
    // remove_all removes links inside the folder, never what they point to.
    if (std::filesystem::remove_all(parent / name, ec) > 0 && !ec) ++removed;
  }
  if (removed > 0)
    log::info(kSessionsLogTarget, "reclaimed data-plane scratch dirs left by a prior run", {{"removed", removed}});
  return removed;
}

void heal_device_type_and_publish(CoreSession& core, bool revoked) {
  auto id = core.identity().get();
  if (!id) return;
  auto body = identity::decode_cert_body(id->self_cert.body);
  if (!body) return;
  if (revoked) {
    log::debug(kIdentityLogTarget, "device_type heal skipped: this device is revoked");
    return;
  }
  if (!identity::self_cert_type_needs_heal(body->type)) {
    publish_device_profile_fields(core, *id, body->type);
    return;
  }
  auto healed = identity::heal_self_cert_device_type(core.identity_context());
  if (!healed) {
    log::warn(kIdentityLogTarget, "device_type heal could not re-sign the self-cert",
              {{"error", format_qv_error(healed.error())}});
    return;
  }
  log::info(kIdentityLogTarget, "healed this device's signed device_type", {{"was", body->type}, {"now", "desktop"}});
  if (auto roster = core.roster()) {
    // A roster failure is only logged: the certificate is already re-signed by now, so the new
    // type is still published below.
    auto updated = roster->update_self(*healed, static_cast<std::int64_t>(core.clock().unix_ms()));
    if (!updated) {
      log::warn(kIdentityLogTarget, "device_type heal: roster update_self failed",
                {{"error", format_qv_error(updated.error())}});
    }
  }
  publish_device_profile_fields(core, *id, "desktop");
}

void wipe_revoked_device_at_boot(CoreSession& core) {
  core.wipe_lock().with([&](std::monostate&) {
    // The mark is set before the teardown, and its former value is kept so that a failed wipe
    // clears only a mark set here.
    const bool was_revoked = core.revoked_mark().exchange(true);
    sign_out_teardown(core);
    auto wiped = identity::wipe_local_identity(core.identity_context(), core.wipe_participants(),
                                               identity::WipeCause::BootParked);
    if (wiped) {
      // The roster is dropped and a new nearby identity made only once the wipe has succeeded;
      // after a failure the old account stays in place for the next attempt.
      core.set_roster(nullptr);
      renew_nearby_identity(core);
      return;
    }
    if (!was_revoked) core.revoked_mark().store(false);
    log::warn(kIdentityLogTarget, "revoked device wipe at boot failed \xe2\x80\x94 retried at next boot",
              {{"error", format_qv_error(wiped.error())}});
  });
}

}  // namespace qv::session
