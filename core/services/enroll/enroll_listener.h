// What the shell hears of an enrollment: the six words to compare, the
// outcome, and an account invite to answer. Calls come from any core task or
// offload thread; an implementation returns quickly and never calls back into
// the exchange.
#pragma once

#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"

namespace qv::enroll {

class EnrollListener {
 public:
  virtual ~EnrollListener() = default;
  virtual void on_sas_ready(const std::string& enroll_id, const std::vector<std::string>& sas) = 0;
  virtual void on_enrollment_completed(const std::string& enroll_id, const identity::SignedCertBody& device_cert) = 0;
  virtual void on_enrollment_failed(const std::string& enroll_id, const QvError& error) = 0;
  virtual void on_enrollment_aborted(const std::string& enroll_id, const std::string& reason) = 0;
  virtual void on_enrollment_invite(const std::string& enroll_id, const std::string& offerer_name,
                                    const std::string& offerer_device_type, const std::string& offerer_account_id) = 0;
};

}  // namespace qv::enroll
