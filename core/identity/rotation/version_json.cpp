/*
 * Builds the JSON object of a roster version. ordered_json keeps insertion order, so the order of
 * the assignments is the order of the written text.
 */
#include "core/identity/rotation/version_json_internal.h"

#include <nlohmann/json.hpp>

#include "core/identity/rotation/rotation_format.h"

namespace qv::identity::detail {

namespace rw = rotation_format::wire;

nlohmann::ordered_json version_json(const RosterVersion& version) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[rw::kValue] = version.value;
  out[rw::kRev] = version.rev;
  out[rw::kTs] = version.ts;
  out[rw::kWriter] = version.writer;
  return out;
}

}  // namespace qv::identity::detail
