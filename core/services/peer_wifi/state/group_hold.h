// The success of a formation: the group it holds until the transfer is done.
// Releasing (explicitly or by dropping the hold) happens once: the row gets
// "group released", "peer_wifi.teardowns" grows, an AWDL hold closes its
// bridge session and disarms the AWDL adapter, and the adapter leaves the
// group when this formation is the one it last hosted or joined (a newer
// formation's group is never torn down by an older hold).
//
// Release may block (the adapter leaves the group): core tasks call it inside
// run_blocking. Thread-safe; at most one release runs.
//
// A killed peer leaves its group up and nothing on the link says so: a held
// group can watch the peer's answer on it (watch_peer), and a peer that stops
// answering is reported down to the link table and the front end, and its
// group released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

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
  bool released() const;

  const sm::PeerWifiLinkKey& key() const;
  sm::PeerWifiLane role() const { return key().lane; }
  const FormedLink& link() const;

  // Starts, on `ex`, the watch of the peer's answer on the link (link_liveness.h)
  // until the group is released. Only a hosted or joined group whose peer
  // address and port are known is watched, and only when the bounds give an
  // interval; otherwise nothing happens.
  void watch_peer(boost::asio::any_io_executor ex);

  struct State;

 private:
  std::shared_ptr<State> state_;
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
