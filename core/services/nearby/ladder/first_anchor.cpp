/*
 * Walks the rungs in ladder order and returns the first line that opens. Skips move on silently,
 * and a failure ends the walk unless the other local route is on record.
 */
#include "core/services/nearby/ladder/first_anchor.h"

#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/ladder/send_ladder.h"
#include "core/services/nearby/nearby_host.h"

namespace qv::nearby {

Result<AnchorHandle> open_first_anchor(NearbyHost& host, std::string_view peer, const BlockOn& block_on,
                                       const RungBounds& bounds) {
  for (const std::uint8_t r : order_anchor_rungs(host, peer)) {
    const auto rung = static_cast<AnchorRung>(r);
    RungResult opened = open_anchor_rung(host, peer, rung, block_on, bounds);
    if (std::holds_alternative<RungSkipped>(opened)) continue;
    if (auto* anchor = std::get_if<AnchorHandle>(&opened)) return std::move(*anchor);
    QvError e = std::get<RungWouldNotOpen>(std::move(opened)).error;
    // A rung that failed is dropped only when another way to the peer is known.
    if (rung == AnchorRung::Ble && host.lookup_pairing_peer(peer)) continue;
    // Only the handle's presence counts, not whether BLE can open. An unlinked peer with a handle
    // therefore loses the LAN error and may end as PeerNotReachable.
    if (rung == AnchorRung::Lan && host.lookup_ble_handle(peer)) continue;
    return std::unexpected(std::move(e));
  }
  return nearby_fail(NearbyErrorKind::PeerNotReachable, std::string(peer));
}

}  // namespace qv::nearby
