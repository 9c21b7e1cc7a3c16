// The "nearby_pairing" section: the pairing service's records and ceremonies.
//
// The pairing service registers a provider that fills NearbyPairingRead: the
// in-flight ceremony count under that map's lock (nullopt when the lock is
// poisoned), the record peer ids under "pairing records lock", then for each
// copied id its epoch and unpaired-guard membership under "pairing
// record_epochs lock" and "pairing unpaired_guard lock" (taken in that order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::introspect {

struct PairingRecordRead {
  std::string peer;
  std::optional<std::uint64_t> epoch;  // none: the epoch map has no entry
  bool tombstoned = false;             // the peer is in the unpaired guard
};

struct NearbyPairingRead {
  std::optional<std::uint64_t> inflight_ceremonies;  // none: the map's lock is poisoned (shows 0)
  std::vector<PairingRecordRead> records;
};

// {"completed_records","inflight_ceremonies","name":"nearby_pairing",
//  "records":[{"pairing_epoch","peer","tombstoned"}]}
nlohmann::json nearby_pairing_section(const NearbyPairingRead& read);

}  // namespace qv::introspect
