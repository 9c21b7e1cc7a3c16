// The front-end view of a unified device row: the object `list_unified_devices`
// answers per row and the "device" member of the unified device events.
#pragma once

#include <string>

#include "core/services/discovery/unified_device_row.h"

namespace qv::discovery {

// Appends the 20-key compact JSON object, keys in the front end's order,
// absent optionals as null. `peer_needs_update` is derived by the caller.
void append_unified_row_json(std::string& out, const UnifiedDeviceRow& row, bool peer_needs_update);

}  // namespace qv::discovery
