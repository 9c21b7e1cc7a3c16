// The rule that lets a receive's direct Wi-Fi group go as soon as the
// session's blocks arrive from an address outside the group: the sender
// found a better road, and holding the group would only keep the radio busy.
// Pure over a snapshot of the `peer_wifi_link` rows; any thread.
#pragma once

#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/domain/sm/peer_wifi_link_table.h"
#include "core/services/peer_wifi/service/receive_link.h"

namespace qv::nearby {

// Whether `source` lies off the group this device holds at `group`: IPv4
// outside the group's /24; IPv4 against an IPv6 link-local group; IPv6 that
// is not link-local against an IPv6 link-local group. Anything else is on it.
bool off_group(const boost::asio::ip::address& source, const boost::asio::ip::address& group);

// True when blocks of `session` (32 lowercase hex) arriving from `source`
// mean the session's group may go: the source is not loopback (an IPv4
// address mapped into IPv6 is read as IPv4), at least one forming or live
// row of the session is in `rows`, and every such row records its group
// address (this device's address on it) with `source` off that group.
bool blocks_arrive_off_group(const sm::PeerWifiLinkRows& rows, std::string_view session,
                             const boost::asio::ip::address& source);

// group_hold_release: asked by the data plane for blocks of `session` from
// `source`; when the rule above lets the group go (read under the table's
// lock, released after it), releases the session's hold in `holds` and
// answers true.
bool group_hold_release(peer_wifi::ReceiveLinkHolds& holds, const sm::PeerWifiLinkTable& table,
                        const std::string& session, const boost::asio::ip::address& source);

}  // namespace qv::nearby
