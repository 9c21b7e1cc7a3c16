/*
 * Scans the link table's rows within a single read and answers from the first one with the asked
 * link number, copying its addresses out.
 */
#include "core/services/peer_wifi/state/link_snapshot.h"

namespace qv::peer_wifi {

LinkSnapshot link_snapshot(const sm::PeerWifiLinkTable& table, std::uint64_t link) {
  return table.read([&](const sm::PeerWifiLinkRows& rows) {
    for (const auto& [key, row] : rows.rows()) {
      if (key.link != link) continue;
      switch (row.state) {
        case sm::PeerWifiLinkState::Consent:
        case sm::PeerWifiLinkState::Forming: return LinkSnapshot{LinkSnapshot::Kind::Pending, {}};
        case sm::PeerWifiLinkState::Up: {
          const auto& d = row.payload.details;
          if (!d.local_ip) return LinkSnapshot{LinkSnapshot::Kind::Pending, {}};
          // The port is left none here, and ask_peer_on_link answers Silent for a link without
          // one.
          return LinkSnapshot{LinkSnapshot::Kind::Up, FormedLink{*d.local_ip, d.peer_ip, d.scope_id, std::nullopt}};
        }
        case sm::PeerWifiLinkState::Draining: return LinkSnapshot{};
      }
    }
    return LinkSnapshot{};
  });
}

}  // namespace qv::peer_wifi
