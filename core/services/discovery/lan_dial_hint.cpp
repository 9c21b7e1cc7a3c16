/*
 * Points a known peer's LAN dial hint at the address its own control connection came from. The
 * address is checked before the lock is taken; under the lock the row is found through the device
 * alias and changed only if it is reachable. Logging and the listener call follow after the lock
 * is released.
 */
#include "core/services/discovery/lan_dial_hint.h"

#include <string>

#include "core/obs/log.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/services/discovery/unified_registry_internal.h"

namespace qv::discovery {

namespace {

constexpr std::string_view kDialHintLog = "qv::svc::clipboard";
constexpr std::string_view kDialHintReason = "control conn from the peer";

// The port is the default control port because the remote port of an incoming connection is not
// the one the peer listens on. IPv6 text contains colons itself, so brackets set the port apart.
std::string control_addr_text(const boost::asio::ip::address& ip) {
  const std::string port = std::to_string(kLanControlDefaultPort);
  if (ip.is_v6()) return "[" + ip.to_v6().to_string() + "]:" + port;
  return ip.to_string() + ":" + port;
}

}  // namespace

void rearm_lan_dial_hint(UnifiedRegistry& registry, std::string_view peer_device_id,
                         const std::optional<ports::SocketAddr>& remote) {
  if (!remote) return;
  boost::system::error_code bad;
  const auto parsed = boost::asio::ip::make_address(remote->ip, bad);
  if (bad) return;
  // An IPv4 peer may show up as an IPv4-mapped IPv6 address; unmapping both sides lets it equal a
  // plain IPv4 hint.
  const auto from = platform::unmapped_ip(parsed);
  if (!registry_ip_dialable(from)) return;
  sm::TableOutput out;
  std::optional<std::string> rearmed;
  auto events = registry.locked_state().with([&](auto& sp) {
    HeldRegistry h{*sp, registry.ports(), out, static_cast<std::int64_t>(registry.clock().mono_ms())};
    auto ev = h.sweep();
    auto alias = h.s.device_aliases.find(std::string(peer_device_id));
    // An unknown peer gets no row here, but the sweep's events are still returned and delivered.
    if (alias == h.s.device_aliases.end()) return ev;
    const std::string key = alias->second;
    auto* r = h.row(key);
    if (r == nullptr || !row_is_reachable(*r)) return ev;
    std::optional<boost::asio::ip::address> known;
    if (r->lan_control_addr) known = registry_hint_ip(*r->lan_control_addr);
    const auto* lan = h.leg(key, kLegLan);
    // Only the IP is compared, so a hint with the same IP and another port is kept.
    const bool same_ip = known && platform::unmapped_ip(*known) == from;
    h.touch_lane(key, kLegLan, kDialHintReason);
    if (same_ip || (lan != nullptr && lan->up)) return ev;
    r->lan_control_addr = control_addr_text(from);
    rearmed = r->lan_control_addr;
    ev.push_back(UnifiedEvent::updated(*r));
    return ev;
  });
  out.flush();
  if (rearmed) {
    log::info(kDialHintLog, "re-armed a peer's LAN dial hint from its own control connection",
              {{"device", std::string(peer_device_id)}, {"addr", *rearmed}});
  }
  registry.notify(events);
}

}  // namespace qv::discovery
