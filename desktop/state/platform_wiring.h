// The Linux stand-ins new_core wires into a core: the AWDL adapter (this
// machine has no AWDL) and the network-cost monitor, our own NETLINK_ROUTE
// reader. The BLE radio comes with the shell's options (ShellOptions::ble_radio).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/platform/net_cost/net_cost.h"
#include "core/platform/peer_wifi/peer_wifi_platform.h"

namespace qv::desktop {

// Reports no AWDL; named "qv-" + 32 lowercase hex digits of 16 random bytes.
// It forms nothing: the three formation calls do nothing.
class AwdlStandIn final : public platform::AwdlPlatform {
 public:
  explicit AwdlStandIn(std::string instance_name) : instance_name_(std::move(instance_name)) {}
  const std::string& instance_name() const { return instance_name_; }
  bool awdl_available() const { return false; }
  void begin_formation(std::string, std::string) override {}
  void arm() override {}
  void disarm() override {}

 private:
  std::string instance_name_;
};

// A new stand-in with a fresh random name.
std::shared_ptr<AwdlStandIn> make_awdl_stand_in();

// One default route as the routing table shows it.
struct DefaultRoute {
  std::string interface_name;  // "" when the interface has no name
};

// The cost class of a set of default routes: none 2 (unknown), any through a
// ppp or wwan interface 0 (metered), else 1 (not metered).
std::uint8_t cost_class_of(const std::vector<DefaultRoute>& routes);

// The default routes of the main routing tables (IPv4 and IPv6), read over a
// NETLINK_ROUTE socket; Io "netlink: {}" when the socket fails.
Result<std::vector<DefaultRoute>> read_default_routes();

// The network-cost provider: the class it last read, refreshed by a thread
// "qv-net-cost" on every routing change; each change is published to the
// core's network-cost watch. Starts at 2; stays 2 (with one warning) when
// the netlink socket cannot be opened. The thread ends soon after the
// monitor is dropped.
class NetCostMonitor final : public platform::NetCostProvider {
 public:
  static std::shared_ptr<NetCostMonitor> start();
  ~NetCostMonitor() override;
  std::uint8_t current_cost() override;

 private:
  struct State;
  explicit NetCostMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qv::desktop
