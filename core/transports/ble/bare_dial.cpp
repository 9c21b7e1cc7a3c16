/*
 * Chooses which unnamed advert to dial for a token and remembers how that went. A sighting either
 * repeats the token's current choice or ranks the candidates by signal strength, and the pick is
 * booked in both the token's entry and `dialed`. When a dial ends, `dialed` decides whether the
 * key was such a pick, which frees the token for another try, or an ordinary key, which goes to
 * `failed`.
 */
#include "core/transports/ble/bare_dial.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "core/obs/log.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {

void BareDialTables::prune(std::uint64_t now) {
  // The first comparison guards the unsigned subtraction: with `seen` 1,000 and `now` 900 the age
  // would wrap to a huge number and drop a fresh entry.
  std::erase_if(candidates, [&](const auto& e) { return now > e.second.seen && now - e.second.seen > kBareFreshMs; });
  std::erase_if(failed, [&](const auto& e) { return now > e.second && now - e.second > kBareFreshMs; });
  std::erase_if(dialed, [&](const auto& e) { return now >= e.second.second && now - e.second.second >= kBareDialedMaxAgeMs; });
  // Must follow the pruning of `dialed`, which it consults.
  std::erase_if(sightings, [&](const auto& e) { return !dialed.contains(e.first); });
}

void BareDialTables::note_dialed(const std::string& key, std::uint64_t token, std::uint64_t now) {
  dialed[key] = {token, now};
  while (dialed.size() > kBareDialedCap) {
    auto oldest = std::min_element(dialed.begin(), dialed.end(),
                                   [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    dialed.erase(oldest);
  }
}

std::optional<std::string> BareDialTables::on_sighting(std::uint64_t token, std::int32_t rssi, std::uint64_t now) {
  auto [it, created] = tokens.try_emplace(token, TokenEntry{{}, std::nullopt, std::nullopt, now});
  TokenEntry& e = it->second;
  if (now >= e.started && now - e.started >= kBareDialedMaxAgeMs) {
    e.tried.clear();
    e.started = now;
  }
  auto answer = [&](const std::string& key) {
    note_dialed(key, token, now);
    return key;
  };
  if (e.arrived) return answer(*e.arrived);
  // A choice is kept while its advert is still listed. Once that is gone another is picked, and
  // `tried` keeps the old key from being chosen again until the entry restarts.
  if (e.dialing) {
    if (candidates.contains(*e.dialing)) return answer(*e.dialing);
    e.dialing.reset();
  }
  if (e.tried.size() >= kBareTriesPerToken) return std::nullopt;
  struct Rank {
    bool recently_other;
    std::int32_t diff;
    std::int32_t neg_rssi;
    std::string key;
  };
  std::vector<Rank> ranks;
  for (const auto& [key, c] : candidates) {
    if (std::find(e.tried.begin(), e.tried.end(), key) != e.tried.end()) continue;
    const std::int32_t diff = std::abs(c.rssi - rssi);
    if (diff > kBareRssiWindow) continue;
    bool other = false;
    if (auto d = dialed.find(key); d != dialed.end())
      other = d->second.first != token && now >= d->second.second && now - d->second.second < kBareFreshMs;
    ranks.push_back({other, diff, -c.rssi, key});
  }
  if (ranks.empty()) return std::nullopt;
  // For a token at -60, candidates at -52 and -65 differ by 8 and 5, so -65 wins; -71 differs by
  // 11 and was left out. A key recently dialed for another token ranks last, and equal differences
  // go to the stronger signal.
  auto best = std::min_element(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) {
    return std::tie(a.recently_other, a.diff, a.neg_rssi, a.key) < std::tie(b.recently_other, b.diff, b.neg_rssi, b.key);
  });
  log::debug(kLinkLog, "bare-dial: token sighted on an advert nobody can dial — dialing candidate",
             {{"candidate", cut(best->key, 17)}, {"candidate_rssi", -best->neg_rssi}, {"token_rssi", rssi},
              {"tries", e.tried.size() + 1}});
  e.tried.push_back(best->key);
  e.dialing = best->key;
  return answer(best->key);
}

bool BareDialTables::dial_ended(std::string_view key, std::uint64_t now) {
  prune(now);
  (void)take_sighted_token(key);
  if (is_bare_candidate(key)) {
    // `tried` is left alone, so the next sighting moves on to a different candidate.
    for (auto& [t, e] : tokens) {
      if (e.dialing == key) e.dialing.reset();
      if (e.arrived == key) e.arrived.reset();
    }
    return true;
  }
  failed[std::string(key)] = now;
  while (failed.size() > kBareFailedCap) {
    auto oldest = std::min_element(failed.begin(), failed.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    failed.erase(oldest);
  }
  return false;
}

std::optional<std::uint64_t> BareDialTables::take_sighted_token(std::string_view key) {
  auto it = sightings.find(key);
  if (it == sightings.end()) return std::nullopt;
  const std::uint64_t t = it->second;
  sightings.erase(it);
  return t;
}

}  // namespace qv::ble
