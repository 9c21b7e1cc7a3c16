// answered_offers.json as the core open reads it: offer id -> {accept, phase}
// with phase "PendingServer" or "Settled"; kept in a map of capacity 64 (the
// oldest answer goes first). The writer comes with the offers service.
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
};

std::expected<std::vector<std::pair<std::string, AnsweredOffer>>, std::string> decode_answered_offers(
    std::string_view text);


}  // namespace qv::offers
