/*
 * Relays enrollment events to the shell's listener and, on a completed enrollment, compares the
 * session's present identity marker with the one held since construction. A difference runs the
 * account change before the event is passed on; the other four events go straight through. The
 * session is held weakly and the shell may be null, and whichever is missing is skipped.
 */
#include "core/session/enroll/account_change_watch.h"

#include "core/platform/runtime/run_blocking.h"
#include "core/session/account_link/account_change.h"
#include "core/session/core_session.h"

namespace qv::session {

AccountChangeWatch::Marker account_marker(CoreSession& core) {
  AccountChangeWatch::Marker m;
  // The count tells a wipe followed by a join to the same account from no change at all: {2, "ab"}
  // and {3, "ab"} differ although the ids match.
  m.wipes = core.identity().generation();
  if (auto id = core.identity().current_account_id()) m.account_id = id->text();
  return m;
}

AccountChangeWatch::AccountChangeWatch(std::weak_ptr<CoreSession> core, std::shared_ptr<enroll::EnrollListener> shell)
    : core_(std::move(core)), shell_(std::move(shell)) {
  if (auto c = core_.lock()) held_.with([&](Marker& m) { m = account_marker(*c); });
}

std::shared_ptr<AccountChangeWatch> new_account_change_watch(const std::shared_ptr<CoreSession>& core,
                                                             std::shared_ptr<enroll::EnrollListener> shell) {
  return std::make_shared<AccountChangeWatch>(core, std::move(shell));
}

void AccountChangeWatch::on_enrollment_completed(const std::string& enroll_id,
                                                 const identity::SignedCertBody& device_cert) {
  if (auto core = core_.lock()) {
    const Marker now = account_marker(*core);
    // Compare and store happen under one lock, so of two completions that see the same new marker
    // one gets true and the change runs once. The lock is released before the change starts.
    const bool changed = held_.with([&](Marker& held) {
      if (held == now) return false;
      held = now;
      return true;
    });
    // The change blocks on the disk and may wait on the runtime: out of the
    // worker's way when a task reports.
    if (changed) run_blocking([&] { accounts::apply_account_change(core); });
  }
  if (shell_) shell_->on_enrollment_completed(enroll_id, device_cert);
}

void AccountChangeWatch::on_sas_ready(const std::string& enroll_id, const std::vector<std::string>& sas) {
  if (shell_) shell_->on_sas_ready(enroll_id, sas);
}
void AccountChangeWatch::on_enrollment_failed(const std::string& enroll_id, const QvError& error) {
  if (shell_) shell_->on_enrollment_failed(enroll_id, error);
}
void AccountChangeWatch::on_enrollment_aborted(const std::string& enroll_id, const std::string& reason) {
  if (shell_) shell_->on_enrollment_aborted(enroll_id, reason);
}
void AccountChangeWatch::on_enrollment_invite(const std::string& enroll_id, const std::string& offerer_name,
                                              const std::string& offerer_device_type,
                                              const std::string& offerer_account_id) {
  if (shell_) shell_->on_enrollment_invite(enroll_id, offerer_name, offerer_device_type, offerer_account_id);
}

}  // namespace qv::session
