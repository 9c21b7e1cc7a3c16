// One datagram socket on a beacon port (quick share's, enrollment's): a
// beacon goes out to the LAN group through it, a listening device hears the
// beacons on it with their senders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/wires/lan_discovery/discovery_socket.h"

namespace qv::lan {

class BeaconSocket {
 public:
  struct Heard {
    std::string text;
    std::string source_ip;
  };
  virtual ~BeaconSocket() = default;
  virtual Status send(std::string_view text) = 0;
  // Waits up to `timeout_ms` for one datagram; none when nothing came.
  // Blocks the calling thread.
  virtual Result<std::optional<Heard>> recv(std::uint64_t timeout_ms) = 0;
};

// The LAN discovery socket as a beacon socket: beacons go to the group,
// datagrams from anyone are handed up with their source.
class DiscoveryBeaconSocket final : public BeaconSocket {
 public:
  explicit DiscoveryBeaconSocket(std::shared_ptr<DiscoverySocket> s) : s_(std::move(s)) {}
  Status send(std::string_view text) override {
    return s_->send_multicast(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  Result<std::optional<Heard>> recv(std::uint64_t timeout_ms) override {
    auto d = s_->recv(timeout_ms);
    if (!d) return std::unexpected(d.error());
    if (!*d) return std::optional<Heard>();
    return std::optional<Heard>(Heard{std::string((*d)->bytes.begin(), (*d)->bytes.end()), (*d)->source.ip});
  }

 private:
  std::shared_ptr<DiscoverySocket> s_;
};

}  // namespace qv::lan
