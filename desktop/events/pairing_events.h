// The shell's PairingListener: each call becomes one front-end event
// (onPairingSasReady, onPairingWaiting, onPairingVerified, onPairingFailed,
// onPairingStateChanged) and one console line on standard error.
#pragma once

#include <memory>

#include "core/services/pairing/pairing_types.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

class ShellPairingListener final : public pairing::PairingListener {
 public:
  explicit ShellPairingListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void on_sas_ready(const std::string& pairing_id, const std::string& device_id,
                    const std::vector<std::string>& sas) override;
  void on_waiting(const std::string& pairing_id, const std::string& device_id) override;
  void on_verified(const std::string& pairing_id, const std::string& device_id) override;
  void on_failed(const std::string& pairing_id, const pairing::PairingError& error) override;
  void on_state_changed(const std::string& device_id, const std::string& state) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace qv::desktop
