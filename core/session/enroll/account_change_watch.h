// The EnrollListener every enrollment of this session reports through: it
// wraps the shell's listener and, when a join completes, applies the account
// change to the running session before the shell hears of it, if the account
// this device belongs to changed since the watch was made (a wipe, or another
// account id). Calls may come from any core task or thread; listener calls
// hold no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/domain/named_mutex.h"
#include "core/services/enroll/enroll_listener.h"

namespace qv::session {

class CoreSession;

class AccountChangeWatch final : public enroll::EnrollListener {
 public:
  struct Marker {
    std::uint64_t wipes = 0;
    std::optional<std::string> account_id;
    friend bool operator==(const Marker&, const Marker&) = default;
  };

  AccountChangeWatch(std::weak_ptr<CoreSession> core, std::shared_ptr<enroll::EnrollListener> shell);

  void on_sas_ready(const std::string& enroll_id, const std::vector<std::string>& sas) override;
  void on_enrollment_completed(const std::string& enroll_id, const identity::SignedCertBody& device_cert) override;
  void on_enrollment_failed(const std::string& enroll_id, const QvError& error) override;
  void on_enrollment_aborted(const std::string& enroll_id, const std::string& reason) override;
  void on_enrollment_invite(const std::string& enroll_id, const std::string& offerer_name,
                            const std::string& offerer_device_type, const std::string& offerer_account_id) override;

 private:
  std::weak_ptr<CoreSession> core_;
  std::shared_ptr<enroll::EnrollListener> shell_;
  NamedMutex<Marker> held_{"held identity lock"};
};

// The identity marker of `core`: its wipe count and account id (none without
// an account).
AccountChangeWatch::Marker account_marker(CoreSession& core);

std::shared_ptr<AccountChangeWatch> new_account_change_watch(const std::shared_ptr<CoreSession>& core,
                                                             std::shared_ptr<enroll::EnrollListener> shell);

}  // namespace qv::session
