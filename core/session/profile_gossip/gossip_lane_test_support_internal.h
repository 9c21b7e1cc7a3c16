// Shared by the profile gossip tests between two core sessions of one
// account on loopback: beta's receiver behind a relay whose address alpha
// holds for beta, and alpha's gossip exchange over the sealed lane to it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/services/accounts/profile_fields.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/profile_gossip/gossip_lane.h"
#include "core/session/profile_gossip/profile_gossip.h"
#include "testing/tcp_relay.h"

namespace qv::session::gossip_lane_test {

// Reads the stored link state anew on each call, so it sees what a sync has saved; nullopt means
// the key is absent, not empty.
inline std::optional<std::string> field_of(CoreSession& core, const std::string& key) {
  const auto state = accounts::load_link_state(core);
  auto it = state.profile.fields.find(key);
  if (it == state.profile.fields.end()) return std::nullopt;
  return it->second.value;
}

// Adds the gossip wiring to the two sessions, alpha_ and beta_. Tests that need a reachable
// sibling call start_beta() first; without it the members below stay null.
class GossipLaneNet : public sessions::core_road_test::CoreRoadNet {
 protected:
  // The order matters: the relay needs the port of beta's running receiver, and alpha needs the
  // relay's port. A failed ASSERT leaves this method early, with the later members unset.
  void start_beta() {
    beta_host_ = std::make_shared<nearby::CoreNearbyHost>(beta_);
    nearby::install_core_nearby_host(*beta_, beta_host_);
    auto rx = sessions::start_receiver(*beta_, std::make_shared<sessions::core_road_test::CountingReceiveListener>(),
                                       sessions::core_road_test::loopback_options());
    ASSERT_TRUE(rx) << rx.error().text;
    rx_ = std::move(*rx);
    auto relay = qv::testing::TcpRelay::start({"127.0.0.1", rx_->control_addr()->port});
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    // Switched on before alpha knows the address, so the capture holds the stream from its first
    // byte.
    relay_->capture_streams(true);
    alpha_host_ = std::make_shared<nearby::CoreNearbyHost>(alpha_);
    // Alpha is given the relay's port, not the receiver's, so its traffic to beta passes through
    // the capture.
    alpha_host_->pairing_peers().note_pairing_peer_address(
        device_id(*beta_), ports::SocketEndpoint(boost::asio::ip::address_v4::loopback(), relay_->port()));
    nearby::install_core_nearby_host(*alpha_, alpha_host_);
    alpha_->profile_gossip().exchange.with([&](GossipExchange& e) {
      // Holds the host by shared pointer, which keeps it alive as long as the exchange stays in
      // the slot.
      e = [host = alpha_host_](CoreSession& c, const std::string& device) {
        return gossip_over_sealed_lane(c, host, device);
      };
    });
  }

  // Members are destroyed in reverse order: the relay, then the receiver, then the hosts.
  std::shared_ptr<nearby::CoreNearbyHost> alpha_host_, beta_host_;
  std::unique_ptr<sessions::CoreReceiver> rx_;
  std::unique_ptr<qv::testing::TcpRelay> relay_;
};

}  // namespace qv::session::gossip_lane_test
