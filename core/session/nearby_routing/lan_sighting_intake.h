// The one entry of every LAN advert the core hears: its tokens resolved (a
// hidden device's advert is known only by them: resolved, it is filed under
// the device they name; unresolved, it is dropped), the sighted device
// graded (a trusted device's address goes to the pairing address book, any
// other's to the unverified peers), the advert filed in the unified list,
// and a friend's device recorded without a server call.
//
// Runs on the scan's thread; takes the stores' locks one after another,
// never nested.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/services/discovery/nearby_device.h"

namespace qv::session {
class CoreSession;
}
namespace qv::discovery {
class UnifiedRegistry;
}

namespace qv::nearby {

// How far a sighted device is trusted: kind 0 a device this one trusts (a
// sibling, a paired or a friend's device), 2 a revoked or unknown one; the
// value says no more than the kind here.
struct SightingGrade {
  std::uint8_t kind = 0;
  std::uint8_t value = 0;
  friend bool operator==(const SightingGrade&, const SightingGrade&) = default;
};

// The grade that ranks higher, kinds ranked 0 below 3 below 1 below 2; the
// first on a tie.
SightingGrade higher_ranked_kind(SightingGrade a, SightingGrade b);

// The grade of the device `device_id`; an empty id grades as unknown.
SightingGrade grade_lan_sighting(session::CoreSession& core, std::string_view device_id);

// Takes the heard advert in (see above) and files it in `registry`; the
// advert as filed, or none when it was dropped.
std::optional<discovery::NearbyDevice> on_lan_sighting(session::CoreSession& core, discovery::UnifiedRegistry& registry,
                                                        const discovery::NearbyDevice& advert);

}  // namespace qv::nearby
