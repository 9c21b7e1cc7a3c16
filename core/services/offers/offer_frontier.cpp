/*
 * Works on a copy of the offer's map and puts it back whole, so a held offer that makes no
 * progress is left untouched.
 */
#include "core/services/offers/offer_frontier.h"

#include <algorithm>
#include <utility>

#include "core/domain/crypto/lower_hex.h"

namespace qv::offers {

bool note_offer_progress(OfferFrontier& frontier, std::string_view offer_id, std::string_view file_id,
                         std::uint64_t offset) {
  if (!crypto::is_lower_hex(file_id, 32)) return false;
  OfferFrontierFiles files;
  if (const auto* held = frontier.find(offer_id)) files = *held;
  std::uint64_t& at = files[std::string(file_id)];
  // A new offer passes even at offset 0: it enters, yet the result is false.
  if (frontier.contains(offer_id) && offset <= at) return false;
  const bool grew = offset > at;
  at = std::max(at, offset);
  frontier.insert(std::string(offer_id), std::move(files));
  return grew;
}

}  // namespace qv::offers
