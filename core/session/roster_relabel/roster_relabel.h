// The roster listener the core installs in front of the shell's: a roster
// change first gives the unified rows of the roster's devices their roster
// names and the same-account mark, then reaches the shell's listener
// unchanged.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/services/accounts/roster_listener.h"

namespace qv::session {

class CoreSession;

// The (device id, name) of every roster entry whose certificate reads, named
// as device_display_name names it (roster_devices.h).
std::vector<std::pair<std::string, std::string>> roster_names(CoreSession& core,
                                                              const std::vector<identity::SignedCertBody>& roster);

class RosterRelabel final : public accounts::RosterListener {
 public:
  RosterRelabel(std::weak_ptr<CoreSession> core, std::shared_ptr<accounts::RosterListener> shell)
      : core_(std::move(core)), shell_(std::move(shell)) {}

  void on_roster_updated(std::vector<identity::SignedCertBody> roster) override;
  void on_account_revoked(std::string account_id, std::string handle) override;

 private:
  std::weak_ptr<CoreSession> core_;
  std::shared_ptr<accounts::RosterListener> shell_;
};

}  // namespace qv::session
