// The address this device shows for a server-p2p path: a throwaway peer
// connection gathers against the configured STUN servers and the first
// server-reflexive or relay candidate is taken (a host candidate only when
// none came within the wait, or gathering ended without one). Cached per LAN
// IPv4 address, so the probe runs again only when the device has moved.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/transports/webrtc/establish.h"

namespace qv::transports::webrtc {

using LocalIpv4 = std::optional<std::array<std::uint8_t, 4>>;

// The address of a candidate line: its connection address ":" its port, or
// the whole line when it has fewer than six fields.
std::string reflexive_address_of(std::string_view candidate_line);

class ReflexiveCache {
 public:
  // `local_ipv4` is the LAN IPv4 probe (tests give their own).
  explicit ReflexiveCache(std::function<LocalIpv4()> local_ipv4);
  // ("server-p2p", address), or none when nothing was gathered in time; a
  // failed probe leaves the cache as it was.
  boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> probe(const WebrtcEnv& env);
  // The cached address when it was probed on the current LAN address, else
  // that LAN IPv4 address ("0.0.0.0" without one). Builds no connection.
  std::string address_without_probe();

 private:
  struct Entry {
    LocalIpv4 local;
    std::string address;
  };
  std::function<LocalIpv4()> local_ipv4_;
  std::mutex mu_;
  std::optional<Entry> entry_;
};

}  // namespace qv::transports::webrtc
