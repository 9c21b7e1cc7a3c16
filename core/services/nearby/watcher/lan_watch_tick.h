// The LAN watcher's probe step: the peer's setup candidates (less those that
// would leave through the session's direct Wi-Fi group), with the peer's
// sighted LAN address in front, run through the path probe. The address that
// answers becomes the session's confirmed data address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/services/nearby/path_probe.h"

namespace qv::nearby {

// The address of the session's last LAN probe that passed, read by its data side.
class ConfirmedDataAddr {
 public:
  void set(const ports::SocketEndpoint& ep) {
    addr_.with([&](auto& a) { a = ep; });
  }
  std::optional<ports::SocketEndpoint> get() const {
    return addr_.with([](const auto& a) { return a; });
  }

 private:
  NamedMutex<std::optional<ports::SocketEndpoint>> addr_{"confirmed data addr"};
};

// When the peer's LAN candidates were last exchanged or re-stamped.
class CandidateFreshness {
 public:
  explicit CandidateFreshness(std::uint64_t stamped_mono_ms) : stamp_("candidate freshness", stamped_mono_ms) {}
  // Re-stamps candidates `ttl_ms` old or older with `now`; true when it did.
  bool check(std::uint64_t now_mono_ms, std::uint64_t ttl_ms);
  std::uint64_t stamped() const {
    return stamp_.with([](const std::uint64_t& s) { return s; });
  }

 private:
  NamedMutex<std::uint64_t> stamp_;
};

// Whether `addr` leaves through the session's direct Wi-Fi group: the
// session has a link forming or up and either the link has no local address
// yet, or the address is a loopback one, on the link's IPv4 /24, or IPv6
// link-local beside a link-local link address.
bool leaves_through_direct_group(const sm::PeerWifiLinkTable& links, std::string_view session_id_text,
                                 const boost::asio::ip::address& addr);

struct LanWatchTick {
  std::string peer_device_id;
  std::string session_id_text;
  std::vector<wires::Candidate> setup;
  // The peer's sighted LAN address (the pairing peers table), if any.
  std::function<std::optional<ports::SocketEndpoint>()> sighted;
  const sm::PeerWifiLinkTable* links = &sm::peer_wifi_link_table();
  ProbeContext probe;
  std::shared_ptr<ConfirmedDataAddr> confirmed = std::make_shared<ConfirmedDataAddr>();
};

// The candidate list the probe walks (exposed for its test).
std::vector<wires::Candidate> lan_watch_candidates(const LanWatchTick& t);

// The probe's control line; Transport "lan probe left through the session's
// direct group" when it did; the probe's own error unchanged otherwise.
boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> lan_watch_tick(const LanWatchTick& t);

inline constexpr std::string_view kLanProbeOnDirectGroup = "lan probe left through the session's direct group";

}  // namespace qv::nearby
