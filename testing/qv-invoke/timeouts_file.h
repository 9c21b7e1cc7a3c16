// The file `qv-invoke --timeouts FILE` reads: one JSON object whose members
// shorten (or lengthen) the session, discovery and LAN bounds of the core the
// host opens, e.g.
//   {"blocked_hold": 3000, "nearby_stale_window": 2000, "lan_stall": 5000, "data_stream_piece": 5000}
// Each key is a bound's own name (the for_each_bound of SessionTimeouts or of
// DiscoveryTimings), or "lan_" and a member of lan::LanTimeouts (the data
// client and control lines), or "data_" and one of lan::DataPlaneBounds (the
// data server); each value a whole number
// >= 0, milliseconds for a wait, a count for a count. Bounds the file does
// not name keep their defaults.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/domain/error.h"
#include "core/services/discovery/discovery_timings.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/transports/lan/data_plane_bounds.h"
#include "core/transports/lan/lan_names.h"

namespace qv::invoke {

struct HostBounds {
  sessions::SessionTimeouts session;
  discovery::DiscoveryTimings discovery;
  lan::LanTimeouts lan;
  lan::DataPlaneBounds data_server;
};

// InvalidArgument "{why}" for text that is not such an object: "not a JSON
// object", "unknown bound \"{key}\"", "bound \"{key}\" must be a whole
// number >= 0".
Result<HostBounds> parse_host_bounds(std::string_view text);
// Io "read {path}: cannot open the file"; then the parse.
Result<HostBounds> read_host_bounds(const std::filesystem::path& path);

}  // namespace qv::invoke
