// The "clipboard" section: whether clipboard sharing is on and how many clips
// the clipboard service applied.
//
// The clipboard service registers a provider that reads `clipboard_enabled`
// under "clip state lock" and its applied-clip atomic counter.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace qv::introspect {

struct ClipboardRead {
  std::uint64_t applied_clips = 0;
  bool clipboard_enabled = false;
};

// {"applied_clips","clipboard_enabled","name":"clipboard"}
nlohmann::json clipboard_section(const ClipboardRead& read);

}  // namespace qv::introspect
