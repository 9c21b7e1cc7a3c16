// RosterListener: how the account service tells the shell that the account's
// roster changed or that this device's account was revoked. The shell
// registers one in the core session's slot ("roster listener lock"); the
// core calls it from its tasks and threads, never holding that lock.
#pragma once

#include <string>
#include <vector>

#include "core/identity/cert/device_cert.h"

namespace qv::accounts {

class RosterListener {
 public:
  virtual ~RosterListener() = default;
  // The roster's member certificates, in roster order.
  virtual void on_roster_updated(std::vector<identity::SignedCertBody> roster) = 0;
  virtual void on_account_revoked(std::string account_id, std::string handle) = 0;
};

}  // namespace qv::accounts
