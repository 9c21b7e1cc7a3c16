// answered_offers.json: offer id -> {accept, phase} with phase
// "PendingServer" or "Settled"; kept in a map of capacity 64 (the oldest
// answer goes first). Pure functions; the owner locks.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace qv::offers {

inline constexpr std::string_view kAnsweredOffersFile = "answered_offers.json";
inline constexpr std::size_t kAnsweredOffersCap = 64;

enum class AnswerPhase : std::uint8_t { PendingServer, Settled };

struct AnsweredOffer {
  bool accept = false;
  AnswerPhase phase = AnswerPhase::PendingServer;
  friend bool operator==(const AnsweredOffer&, const AnsweredOffer&) = default;
};

// Insertion-ordered, at most kAnsweredOffersCap entries.
struct AnsweredOffers {
  std::vector<std::pair<std::string, AnsweredOffer>> entries;
  void insert(std::string offer_id, AnsweredOffer answer);
  // The answer of `offer_id`, or null.
  const AnsweredOffer* find(std::string_view offer_id) const;
  void erase(std::string_view offer_id);
};

// One compact JSON object, members "accept" then "phase".
std::string encode_answered_offers(const AnsweredOffers& answers);

std::expected<std::vector<std::pair<std::string, AnsweredOffer>>, std::string> decode_answered_offers(
    std::string_view text);


}  // namespace qv::offers
