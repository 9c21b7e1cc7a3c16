// The shell's QuickShareListener: each call becomes one front-end event
// (onQuickShareArmed, onQuickShareDisarmed, onQuickShareLaneDown,
// onQuickShareEstablished, onQuickShareSasReady, onQuickShareFailed,
// onQuickShareDone, onQuickShareSessionEnded).
#pragma once

#include <memory>

#include "core/services/pairing/quick_share_listener.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

class ShellQuickShareListener final : public pairing::QuickShareListener {
 public:
  explicit ShellQuickShareListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void on_armed(const pairing::QuickShareCard& card) override;
  void on_disarmed(pairing::QuickShareDisarmReason reason) override;
  void on_lane_down(pairing::QuickShareLane lane) override;
  void on_established(const std::string& peer_device_id) override;
  void on_sas_ready(const std::vector<std::string>& sas) override;
  void on_failed(const std::string& window_id, pairing::QuickShareFailure reason, const QvError& error) override;
  void on_done(const std::string& peer_device_id, std::uint32_t file_count) override;
  void on_session_ended(const std::string& peer_device_id, const std::string& peer_name,
                        pairing::QuickShareEndReason reason) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

// {"payload","numericCode","expiresAtMs"}: the card as quick_share_show answers it too.
std::string quick_share_card_json(const pairing::QuickShareCard& card);

}  // namespace qv::desktop
