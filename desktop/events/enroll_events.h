// The shell's enrollment listeners: each call of the core's EnrollListener
// and EnrollOfferSeenListener becomes one front-end event ("onSasReady",
// "onEnrollmentCompleted", "onEnrollmentFailed", "onEnrollmentAborted",
// "onEnrollmentInvite", "onEnrollOfferSeen"), with the enroll id first in
// every payload. A completion whose certificate does not decode emits
// nothing; an invite brings the main window forward first. Thread-safe.
#pragma once

#include <memory>

#include "core/services/enroll/enroll_beacon.h"
#include "core/services/enroll/enroll_listener.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

class ShellEnrollListener final : public enroll::EnrollListener {
 public:
  explicit ShellEnrollListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void on_sas_ready(const std::string& enroll_id, const std::vector<std::string>& sas) override;
  void on_enrollment_completed(const std::string& enroll_id, const identity::SignedCertBody& device_cert) override;
  void on_enrollment_failed(const std::string& enroll_id, const QvError& error) override;
  void on_enrollment_aborted(const std::string& enroll_id, const std::string& reason) override;
  void on_enrollment_invite(const std::string& enroll_id, const std::string& offerer_name,
                            const std::string& offerer_device_type, const std::string& offerer_account_id) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

class ShellEnrollOfferSeenListener final : public enroll::EnrollOfferSeenListener {
 public:
  explicit ShellEnrollOfferSeenListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_offer_seen(const std::string& enroll_id, const std::string& enrolled_device_address,
                     const std::string& enrolled_display_name) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace qv::desktop
