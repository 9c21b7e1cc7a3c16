// Private to the rotation code: a version written as the JSON object its
// records hold (the wire record's newRosterVersion, the rotation store's
// epoch); json_versioned (json_record_reader_internal.h) reads it back.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/identity/roster/versioned_field.h"

namespace qv::identity::detail {

// `version` as an ordered object: value, rev, ts, writer.
nlohmann::ordered_json version_json(const RosterVersion& version);

}  // namespace qv::identity::detail
