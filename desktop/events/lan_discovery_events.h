// The shell's listener of the account's LAN discovery: keeps the table of
// LAN peers and emits "onPeerAppeared", "onPeerLost" and "onDiscoveryStopped".
// A peer is always stored; it is shown only while this device has an account,
// when its device id is 64 hexadecimal digits and its certificate reads.
#pragma once

#include <memory>
#include <string>

#include "core/services/discovery/account_lane/account_lane_listener.h"
#include "desktop/events/app_handle.h"
#include "desktop/state/core_state.h"

namespace qv::session {
class CoreSession;
}
namespace qv::enroll {
class PeerCompatRecord;
}

namespace qv::desktop {

struct LanPeerEntry {
  discovery::LanSocketAddr control;
  discovery::LanSocketAddr discovery;
};

// {"deviceId","controlAddr","cert"}, or none when the peer is not shown.
std::optional<std::string> lan_peer_appeared_payload(const discovery::AccountLanePeer& peer,
                                                     const enroll::PeerCompatRecord* compat);

class ShellLanDiscoveryListener final : public discovery::LanDiscoveryListener {
 public:
  // The core is held weakly: the discovery's loops hold this listener, and a
  // strong handle would keep a dropped core alive through them.
  ShellLanDiscoveryListener(std::shared_ptr<AppHandle> app, std::weak_ptr<session::CoreSession> core,
                            std::shared_ptr<LanPeers> peers)
      : app_(std::move(app)), core_(std::move(core)), peers_(std::move(peers)) {}

  void on_peer_appeared(const discovery::AccountLanePeer& peer) override;
  void on_peer_lost(const std::string& device_id) override;
  void on_discovery_stopped(const QvError& error) override;

 private:
  std::shared_ptr<AppHandle> app_;
  std::weak_ptr<session::CoreSession> core_;
  std::shared_ptr<LanPeers> peers_;
};

}  // namespace qv::desktop
