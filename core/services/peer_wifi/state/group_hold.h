// The success of a formation: the group it holds until the transfer is done.
// Releasing (explicitly or by dropping the hold) happens once: the row gets
// "group released", "peer_wifi.teardowns" grows, an AWDL hold closes its
// bridge session and disarms the AWDL adapter, and the adapter leaves the
// group when this formation is the one it last hosted or joined (a newer
// formation's group is never torn down by an older hold).
//
// Release may block (the adapter leaves the group): core tasks call it inside
// run_blocking. Thread-safe; at most one release runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/platform/peer_wifi/peer_wifi_platform.h"
#include "core/services/peer_wifi/awdl/awdl_link_bridge.h"
#include "core/services/peer_wifi/state/peer_wifi_env.h"

namespace qv::peer_wifi {

struct FormedLink {
  std::string local_ip;                 // this device's address on the link
  std::optional<std::string> peer_ip;   // the peer's, when known
  std::uint32_t scope_id = 0;           // the interface of a link-local IPv6 address
  std::optional<std::uint16_t> peer_port;
};

class GroupHold {
 public:
  GroupHold(std::shared_ptr<platform::PeerWifiPlatform> adapter, sm::PeerWifiLinkKey key, FormedLink link,
            std::shared_ptr<AwdlLinkBridge> awdl_bridge, PeerWifiEnv env);
  ~GroupHold();
  GroupHold(const GroupHold&) = delete;
  GroupHold& operator=(const GroupHold&) = delete;

  // release_peer_wifi_group: releases once; later calls do nothing. Never fails.
  void release_group();
  bool released() const { return released_.load(); }

  const sm::PeerWifiLinkKey& key() const { return key_; }
  sm::PeerWifiLane role() const { return key_.lane; }
  const FormedLink& link() const { return link_; }

 private:
  std::shared_ptr<platform::PeerWifiPlatform> adapter_;
  sm::PeerWifiLinkKey key_;
  FormedLink link_;
  std::shared_ptr<AwdlLinkBridge> awdl_bridge_;
  PeerWifiEnv env_;
  std::atomic<bool> released_{false};
};

// drop_peer_wifi_group_hold: releases, then lets go of the hold.
void drop_peer_wifi_group_hold(std::unique_ptr<GroupHold> hold);

// The adapter leaves its group when `link` is the formation it last hosted or
// joined; true when it was asked. Logs `refused_message` with the refusal.
bool leave_group_of(platform::PeerWifiPlatform& adapter, platform::PeerWifiRegistry& registry, std::uint64_t link,
                    std::string_view refused_message);

// The formation of `link` now owns the adapter's group.
void note_group_owner(platform::PeerWifiRegistry& registry, std::uint64_t link);

}  // namespace qv::peer_wifi
