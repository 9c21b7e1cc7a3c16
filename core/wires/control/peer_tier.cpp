/*
 * Maps a tier to its wire text and back, and picks a peer's tier by asking the stores in a fixed
 * order. Each store is asked at most once per call, and a match skips the rest.
 */
#include "core/wires/control/peer_tier.h"

namespace qv::wires {

std::string_view peer_tier_json_text(PeerTier t) {
  switch (t) {
    case PeerTier::SameAccount:
      return "same-account";
    case PeerTier::Friend:
      return "friend";
    case PeerTier::Paired:
      return "paired";
  }
  return "paired";  // unreachable: every enumerator is handled above
}

std::optional<PeerTier> peer_tier_from_json_text(std::string_view text) {
  if (text == "same-account") return PeerTier::SameAccount;
  if (text == "friend") return PeerTier::Friend;
  if (text == "paired") return PeerTier::Paired;
  return std::nullopt;
}

std::optional<PeerTier> peer_tier(const PeerTierSources& sources, std::string_view device_id) {
  if (sources.has_pairing_record(device_id)) return PeerTier::Paired;
  // Only the roster lookup is skipped for an empty id; the pairing and friend lookups still
  // receive it.
  if (!device_id.empty()) {
    auto on_roster = sources.on_own_roster(device_id);
    if (on_roster && *on_roster) return PeerTier::SameAccount;
  }
  if (sources.is_friend_device(device_id)) return PeerTier::Friend;
  return std::nullopt;
}

}  // namespace qv::wires
