// The bare dial's tables: unnamed dialable adverts a quick-share rendezvous
// may dial "bare" when its token shows only on an advert nobody can dial,
// the tokens' tries, the candidates dialed for them, the keys whose dial
// failed, and the token each key's own advert last carried.
//
// Not thread-safe: the BLE link keeps them behind "ble bare dial lock".
// Times are milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::ble {

inline constexpr std::uint64_t kBareFreshMs = 15'000;        // the two 15 s tables
inline constexpr std::uint64_t kBareDialedMaxAgeMs = 60'000;  // a dialed candidate's life; a token entry's restart
inline constexpr std::size_t kBareDialedCap = 32;
inline constexpr std::size_t kBareFailedCap = 32;
inline constexpr std::size_t kBareTriesPerToken = 3;
inline constexpr std::int32_t kBareRssiWindow = 10;

struct BareDialTables {
  struct Candidate {
    std::int32_t rssi = 0;
    std::uint64_t seen = 0;
  };
  struct TokenEntry {
    std::vector<std::string> tried;
    std::optional<std::string> dialing;
    std::optional<std::string> arrived;
    std::uint64_t started = 0;
  };
  std::map<std::string, Candidate, std::less<>> candidates;
  std::map<std::uint64_t, TokenEntry> tokens;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> dialed;  // key -> (token, time)
  std::map<std::string, std::uint64_t, std::less<>> failed;                            // key -> time
  std::map<std::string, std::uint64_t, std::less<>> sightings;                         // key -> token

  // Drops what went stale: candidate adverts and failed keys older than 15 s
  // (15 000 ms exactly stays), dialed candidates 60 s old or older, and
  // sightings of keys that are no longer dialed candidates.
  void prune(std::uint64_t now);
  // The candidate to dial for token `token` sighted at `rssi`, or none.
  std::optional<std::string> on_sighting(std::uint64_t token, std::int32_t rssi, std::uint64_t now);
  // Books the end of a dial that produced no usable link; true when `key`
  // was a dialed bare candidate.
  bool dial_ended(std::string_view key, std::uint64_t now);
  // The token last sighted on `key`'s advert (taken out), or none.
  std::optional<std::uint64_t> take_sighted_token(std::string_view key);
  bool is_bare_candidate(std::string_view key) const { return dialed.contains(key); }

 private:
  void note_dialed(const std::string& key, std::uint64_t token, std::uint64_t now);
};

}  // namespace qv::ble
