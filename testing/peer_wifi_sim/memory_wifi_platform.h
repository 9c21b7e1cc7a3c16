// A direct Wi-Fi platform in memory, for two devices in one process: groups
// live in a shared medium by ssid; hosting gives the host 127.0.78.<n>.1-ish
// loopback addresses so the LAN planes can run over them for real.
//
//   auto medium = std::make_shared<MemoryWifiMedium>();
//   auto a = std::make_shared<MemoryWifiPlatform>(medium, caps_a, "127.0.78.1", "127.0.78.2");
//
// host_group records ssid "QV-" + 8 hex and a fresh key and reports Forming, then Up with
// the host address; join_group refuses an unknown ssid or a wrong key, and
// otherwise reports Forming and then Up with the joiner address (the group's
// static address when it gives one) and the host as peer. The sink is called
// on the calling thread after the adapter's lock is released. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/peer_wifi/peer_wifi_platform.h"

namespace qv::testing {

struct MemoryGroup {
  std::string psk;
  std::string host_ip;
  std::string joiner_ip;
};

class MemoryWifiMedium {
 public:
  std::mutex mu;
  std::map<std::string, MemoryGroup> groups;
};

// What the platform was asked, for the tests' checks.
struct MemoryWifiCalls {
  std::vector<std::uint64_t> hosted;  // link numbers
  std::vector<std::uint64_t> joined;
  std::size_t leaves = 0;
};

class MemoryWifiPlatform final : public platform::PeerWifiPlatform {
 public:
  MemoryWifiPlatform(std::shared_ptr<MemoryWifiMedium> medium, platform::PeerWifiCaps caps, std::string host_ip,
                     std::string joiner_ip);

  void set_caps(platform::PeerWifiCaps caps);
  void set_lanes(platform::PlatformLaneStates lanes);
  // Refuse joins after this many have been made.
  void refuse_joins_after(std::size_t joins);
  // Report Down in place of Up on the next join.
  void fail_next_join_with_down(std::string reason);
  // Report nothing at all after joining (the address never comes).
  void stay_silent_after_join(bool silent);
  // The control port a hosted group names for its host (53318 unless set:
  // a receiver on a test port of its own is reached there).
  void set_host_port(std::uint16_t port);
  // The addressing, link-local address and joiner address the next groups get.
  void set_hosted_addressing(platform::GroupAddressing a, std::optional<std::string> link_local_ip = std::nullopt);
  MemoryWifiCalls calls() const;
  bool group_up() const;

  void set_link_sink(std::shared_ptr<platform::PeerWifiAdapterSink> sink) override;
  std::optional<platform::PeerWifiCaps> caps() const override;
  platform::PlatformLaneStates lane_states() const override;
  Result<platform::HostedGroup> host_group(std::uint64_t link) override;
  Status join_group(platform::GroupJoinRequest request, std::uint64_t link) override;
  Status leave_group() override;

 private:
  std::shared_ptr<platform::PeerWifiAdapterSink> sink() const;

  std::shared_ptr<MemoryWifiMedium> medium_;
  const std::string host_ip_;
  const std::string joiner_ip_;
  mutable std::mutex mu_;
  platform::PeerWifiCaps caps_;
  platform::PlatformLaneStates lanes_;
  std::shared_ptr<platform::PeerWifiAdapterSink> sink_;
  std::optional<std::size_t> join_limit_;
  std::optional<std::string> next_down_;
  bool silent_ = false;
  std::uint16_t host_port_ = 53318;
  platform::GroupAddressing addressing_ = platform::GroupAddressing::HostDhcp;
  std::optional<std::string> link_local_ip_;
  std::optional<std::string> hosted_ssid_;
  bool up_ = false;
  MemoryWifiCalls calls_;
};

}  // namespace qv::testing
