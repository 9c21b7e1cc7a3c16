#include "core/session/introspect/clipboard_section.h"

#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"

namespace qv::introspect {

nlohmann::json clipboard_section(const ClipboardRead& read) {
  return obs::snapshot::snapshot_section(
      obs::snapshot::kClipboard, {{"applied_clips", read.applied_clips}, {"clipboard_enabled", read.clipboard_enabled}});
}

}  // namespace qv::introspect
