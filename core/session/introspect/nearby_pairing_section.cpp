/*
 * Turns an already collected pairing read into one JSON section, keeping the records in their
 * input order and shortening peer ids before the result is wrapped under its section name.
 */
#include "core/session/introspect/nearby_pairing_section.h"

#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"

namespace qv::introspect {

namespace snap = obs::snapshot;

nlohmann::json nearby_pairing_section(const NearbyPairingRead& read) {
  nlohmann::json records = nlohmann::json::array();
  for (const auto& r : read.records) {
    // Both arms are built as json because the conditional needs one common type. Null keeps a
    // missing epoch apart from an epoch of 0.
    records.push_back({{"pairing_epoch", r.epoch ? nlohmann::json(*r.epoch) : nlohmann::json(nullptr)},
                       {"peer", snap::short_id(r.peer)},
                       {"tombstoned", r.tombstoned}});
  }
  // Tombstoned records are counted here too.
  nlohmann::json section = {{"completed_records", read.records.size()},
                            {"inflight_ceremonies", read.inflight_ceremonies.value_or(0)},
                            {"records", std::move(records)}};
  return snap::snapshot_section(snap::kNearbyPairing, std::move(section));
}

}  // namespace qv::introspect
