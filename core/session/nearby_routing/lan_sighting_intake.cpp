/*
 * Takes one LAN advert from sighting to device list: it works out which device sent it, files its
 * address by how far the device is trusted, updates the registry and then tells the friends code.
 * The grade comes from two findings, revocation and trust, of which the higher-ranked kind wins.
 */
#include "core/session/nearby_routing/lan_sighting_intake.h"

#include <array>

#include "core/obs/log.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/friends/friend_advert_tags.h"
#include "core/services/nearby/path_probe.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/removed_devices.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/friends/friend_lan.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/nearby_host/same_account_route.h"

namespace qv::nearby {
namespace detail_lan_sighting_intake {

constexpr std::string_view kIntakeLog = "qv::svc::discovery";

// Kinds do not rank by their number: from highest to lowest the order is 2, 1, 3, 0. Kind 1 (rank
// 2) therefore beats kind 3 (rank 1), and a kind past the table ranks with 0.
std::uint8_t kind_rank(std::uint8_t kind) {
  constexpr std::array<std::uint8_t, 4> kRanks = {0, 2, 3, 1};  // by kind: 0, 1, 2, 3
  return kind < kRanks.size() ? kRanks[kind] : 0;
}

// A trusted device's address goes to the pairing address book, any other's
// to the unverified peers; addresses that only reach this link or site are
// kept by neither.
void note_sighted_address(session::CoreSession& core, const discovery::NearbyDevice& d) {
  auto at = parse_candidate_addr(d.control_addr);
  if (!at) return;
  const auto scope = platform::classify_ip_scope(at->address());
  if (scope == platform::IpScope::LinkLocal || scope == platform::IpScope::UniqueLocal ||
      scope == platform::IpScope::Shared) {
    return;
  }
  if (grade_lan_sighting(core, d.device_id).kind == 0) {
    auto self = core.weak_from_this().lock();
    if (auto* host = self ? dynamic_cast<CoreNearbyHost*>(core_nearby_host(self).get()) : nullptr) {
      host->pairing_peers().note_pairing_peer_address(d.device_id, *at);
    }
    return;
  }
  // An empty id is graded kind 2, so it gets this far, and is dropped here because there is no
  // device to file the address under.
  if (!d.device_id.empty()) session_nearby_host(core)->note_unverified_peer(d.device_id, d.control_addr);
}

}  // namespace detail_lan_sighting_intake
using namespace detail_lan_sighting_intake;

// On equal ranks the first argument wins, so the order of the arguments matters to callers.
SightingGrade higher_ranked_kind(SightingGrade a, SightingGrade b) {
  return kind_rank(b.kind) > kind_rank(a.kind) ? b : a;
}

// A revoked stranger gives {2, 2} and {2, 0}; the tie keeps the revocation's. A stranger who is
// not revoked gives {0, 2} and {2, 0}, so trust's {2, 0} wins. A friend's device that is not
// revoked ends as {0, 2}, which note_sighted_address treats as trusted.
SightingGrade grade_lan_sighting(session::CoreSession& core, std::string_view device_id) {
  if (device_id.empty()) return SightingGrade{2, 0};
  const SightingGrade revocation{static_cast<std::uint8_t>(session::revoked_on_account(core, device_id) ? 2 : 0), 2};
  SightingGrade trust{0, 0};
  if (!friends::friend_account_of_device(core, device_id)) {
    trust.kind = friends::device_peer_tier(core, device_id) ? 0 : 2;
  }
  return higher_ranked_kind(revocation, trust);
}

std::optional<discovery::NearbyDevice> on_lan_sighting(session::CoreSession& core, discovery::UnifiedRegistry& registry,
                                                        const discovery::NearbyDevice& advert) {
  auto match = friends::resolve_lan_advert(core, advert);
  discovery::NearbyDevice filed = advert;
  // Only an advert under the shared hidden id needs a match, since that id names no single device.
  // Any other is filed under its own id, matched or not.
  if (advert.device_id == friends::kDarkAdvertDeviceId) {
    if (!match) {
      log::debug(kIntakeLog, "a hidden device's LAN advert names no device known here \xE2\x80\x94 dropped",
                 {{"addr", advert.control_addr}});
      return std::nullopt;
    }
    filed.device_id = match->device_id;
  }
  // Uses the filed copy, so a hidden device is graded and stored under its resolved id. The
  // friends code is called last, when the registry has already taken the advert.
  note_sighted_address(core, filed);
  registry.upsert_lan_advert(filed);
  if (match) friends::on_friend_lan_advert(core, filed, *match);
  return filed;
}

}  // namespace qv::nearby
