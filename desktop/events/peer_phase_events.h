// The shell's peer-phase listener: "onPeerTransferPhase" {"peer_device_id",
// "phase","generation"} and "onPeerLinkState" {"peer_device_id","lane",
// "phase","generation"}, the lane always "ble".
#pragma once

#include <memory>

#include "core/domain/sm/peer_phase.h"
#include "desktop/events/app_handle.h"

namespace qv::desktop {

class ShellPeerPhaseListener final : public sm::PeerPhaseListener {
 public:
  explicit ShellPeerPhaseListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_peer_transfer_phase(std::string_view peer_device_id, std::uint8_t phase, std::uint64_t generation) override;
  void on_peer_link_state(std::string_view peer_device_id, std::uint8_t phase, std::uint64_t generation) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace qv::desktop
