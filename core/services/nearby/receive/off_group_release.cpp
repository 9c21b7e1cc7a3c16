/*
 * Decides whether a session's direct Wi-Fi group can be dropped because its blocks now reach this
 * device from elsewhere, and drops the hold if so. The release runs the row scan inside a table
 * read, and the scan applies the address rule to each forming or up row of the session. Doubt
 * keeps the group: a missing or unparsable address, or one row whose group still contains the
 * source, makes the answer false.
 */
#include "core/services/nearby/receive/off_group_release.h"

#include <boost/system/error_code.hpp>

#include "core/obs/log.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/services/nearby/nearby_log_internal.h"

namespace qv::nearby {
namespace detail_off_group_release {

namespace ip = boost::asio::ip;

bool link_local_v6(const ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

}  // namespace detail_off_group_release

bool off_group(const boost::asio::ip::address& source_in, const boost::asio::ip::address& group_in) {
  using namespace detail_off_group_release;
  const auto source = platform::unmapped_ip(source_in);
  const auto group = platform::unmapped_ip(group_in);
  if (source.is_v4() && group.is_v4()) {
    return (source.to_v4().to_uint() >> 8) != (group.to_v4().to_uint() >> 8);
  }
  if (source.is_v4()) return link_local_v6(group);
  // The source is IPv6 here, and against an IPv4 group the answer is false because such a group is
  // never link-local IPv6.
  return !link_local_v6(source) && link_local_v6(group);
}

bool blocks_arrive_off_group(const sm::PeerWifiLinkRows& rows, std::string_view session,
                             const boost::asio::ip::address& source_in) {
  using namespace detail_off_group_release;
  const auto source = platform::unmapped_ip(source_in);
  if (source.is_loopback()) return false;
  bool any = false;
  for (const auto& [key, row] : rows.rows()) {
    const bool live = row.state == sm::PeerWifiLinkState::Forming || row.state == sm::PeerWifiLinkState::Up;
    if (!live || row.payload.session_id != session) continue;
    any = true;
    if (!row.payload.details.local_ip) return false;
    boost::system::error_code ec;
    const auto group = ip::make_address(*row.payload.details.local_ip, ec);
    if (ec || !off_group(source, group)) return false;
  }
  // Stays false when no row matched, so a session without a forming or up group has nothing to
  // release.
  return any;
}

bool group_hold_release(peer_wifi::ReceiveLinkHolds& holds, const sm::PeerWifiLinkTable& table,
                        const std::string& session, const boost::asio::ip::address& source) {
  const bool off = table.read([&](const sm::PeerWifiLinkRows& rows) { return blocks_arrive_off_group(rows, session, source); });
  if (!off) return false;
  log::debug(kNearbyLog, "group released: the session's blocks now arrive off the group", {{"session", short_session(session)}});
  holds.release(session);
  return true;
}

}  // namespace qv::nearby
