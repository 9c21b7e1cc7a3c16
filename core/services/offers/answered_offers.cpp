#include "core/services/offers/answered_offers.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"

namespace qv::offers {

void AnsweredOffers::insert(std::string offer_id, AnsweredOffer answer) {
  for (auto& e : entries) {
    if (e.first == offer_id) {
      e.second = answer;
      return;
    }
  }
  if (entries.size() >= kAnsweredOffersCap) entries.erase(entries.begin());
  entries.emplace_back(std::move(offer_id), answer);
}

const AnsweredOffer* AnsweredOffers::find(std::string_view offer_id) const {
  for (const auto& e : entries) {
    if (e.first == offer_id) return &e.second;
  }
  return nullptr;
}

void AnsweredOffers::erase(std::string_view offer_id) {
  std::erase_if(entries, [&](const auto& e) { return e.first == offer_id; });
}

std::string encode_answered_offers(const AnsweredOffers& answers) {
  // Members in the order accept, phase: written by hand, as nlohmann sorts keys.
  std::string out = "{";
  for (const auto& [id, a] : answers.entries) {
    if (out.size() > 1) out += ',';
    out += nlohmann::json(id).dump();
    out += a.accept ? R"(:{"accept":true,"phase":)" : R"(:{"accept":false,"phase":)";
    out += a.phase == AnswerPhase::Settled ? R"("Settled"})" : R"("PendingServer"})";
  }
  out += '}';
  return out;
}

std::expected<std::vector<std::pair<std::string, AnsweredOffer>>, std::string> decode_answered_offers(
    std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) return std::unexpected(std::string("answered offers must be an object"));
  std::vector<std::pair<std::string, AnsweredOffer>> out;
  static constexpr std::array<std::string_view, 2> kNames = {"accept", "phase"};
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto m = json_record(it.value(), kNames, "answered offer");
    if (!m) return std::unexpected(std::move(m.error()));
    auto accept = json_bool(*(*m)[0], "accept");
    if (!accept) return std::unexpected(std::move(accept.error()));
    auto phase = json_string(*(*m)[1], "phase");
    if (!phase) return std::unexpected(std::move(phase.error()));
    AnsweredOffer a{*accept, AnswerPhase::PendingServer};
    if (*phase == "Settled") a.phase = AnswerPhase::Settled;
    else if (*phase != "PendingServer") return std::unexpected("unknown answer phase \"" + *phase + "\"");
    out.emplace_back(it.key(), a);
  }
  return out;
}

}  // namespace qv::offers
