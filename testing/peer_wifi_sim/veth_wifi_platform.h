// A simulated direct Wi-Fi platform over a veth end the test made (left down):
// the veth stands for the group, and both devices share a medium folder where
// the hosted group's name, key and addressing are written. Flags and lanes are
// set by the test and may change (a change is reported as a grant change).
//
// host_group reports Forming, brings the veth up with 10.78.0.1/24 (and its fe80:: address),
// records ssid "QV-" + 8 hex, a fresh key and the addressing, and reports Up.
// join_group refuses an unknown ssid or a wrong key, takes 10.78.0.2 (the
// group's joiner address, or the link-local address only) and, on a thread of
// its own, waits up to 12 s in 250 ms steps until the veth itself holds an
// address in the prefix of the host's address, then reports Up (with the host
// as peer) or Down. leave_group takes the veth down and reports Down "torn
// down". Commands run as `ip -n <namespace> ...`. Thread-safe.
//
// A group brought up names its process on the veth (its alias, "quorvane-group
// " and the owner tag of write_atomic.h, "-" and the veth's name), as a real adapter's group names it in
// its profile: a start takes down the group a killed process of this program
// left (remove_stale_group), and leaves a running one's alone.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/peer_wifi/peer_wifi_platform.h"

namespace qv::testing {

struct VethWifiHost {
  std::string ns;      // the namespace holding the veth
  std::string ifname;  // the veth end standing for the group
};

class VethWifiPlatform final : public platform::PeerWifiPlatform {
 public:
  VethWifiPlatform(VethWifiHost host, std::filesystem::path medium_dir, platform::PeerWifiCaps caps);
  ~VethWifiPlatform() override;

  void set_caps(platform::PeerWifiCaps caps);
  void set_lanes(platform::PlatformLaneStates lanes);
  // Refuse joins after this many have been made.
  void refuse_joins_after(std::size_t joins);
  // The port a hosted group's credentials name for the host's program (53318
  // unless set).
  void set_host_port(std::uint16_t port);

  void set_link_sink(std::shared_ptr<platform::PeerWifiAdapterSink> sink) override;
  std::optional<platform::PeerWifiCaps> caps() const override;
  platform::PlatformLaneStates lane_states() const override;
  Result<platform::HostedGroup> host_group(std::uint64_t link) override;
  Status join_group(platform::GroupJoinRequest request, std::uint64_t link) override;
  Status leave_group() override;

  // Takes the veth down and flushes its addresses when it is up or addressed
  // under the name of a process that is gone; true when it did.
  bool remove_stale_group();

  // The IPv4 addresses (with prefix length) the veth holds now, "10.78.0.2/24".
  std::vector<std::string> group_addresses() const;
  bool group_up() const;

 private:
  Status ip(std::vector<std::string> argv) const;
  // Brings the veth up under this process's name.
  Status bring_up() const;
  std::shared_ptr<platform::PeerWifiAdapterSink> sink() const;
  void sink_grant_changed();

  const VethWifiHost host_;
  const std::filesystem::path medium_;
  mutable std::mutex mu_;
  platform::PeerWifiCaps caps_;
  platform::PlatformLaneStates lanes_;
  std::shared_ptr<platform::PeerWifiAdapterSink> sink_;
  std::optional<std::size_t> join_limit_;
  std::size_t joins_ = 0;
  std::uint16_t host_port_ = 53318;
  std::uint64_t current_link_ = 0;
  std::vector<std::thread> waiters_;
};

// Whether `addresses` ("a.b.c.d/len") holds one whose prefix contains `host_ip`.
bool holds_address_in_prefix_of(const std::vector<std::string>& addresses, const std::string& host_ip);

}  // namespace qv::testing
