// The offer frontier: per offer, per file, the highest offset a run of the
// offer delivered, so that a later run sends only what is still missing.
// It keeps the 64 offers that entered it last; an offer that ends leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/domain/capped_ordered_map.h"

namespace qv::offers {

inline constexpr std::size_t kOfferFrontierCap = 64;

// File id (32 lower-case hex) -> the highest offset delivered of it.
using OfferFrontierFiles = std::map<std::string, std::uint64_t>;
using OfferFrontier = CappedOrderedMap<OfferFrontierFiles>;

// Grows `offer_id`'s entry to `offset` of `file_id`; an offer not yet held
// enters as the youngest, the oldest going once 64 are held. A file id that
// is not 32 lower-case hex characters changes nothing. True when it grew.
bool note_offer_progress(OfferFrontier& frontier, std::string_view offer_id, std::string_view file_id,
                         std::uint64_t offset);

}  // namespace qv::offers
