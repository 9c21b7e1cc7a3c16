// The short tags the state tables attach to their transition log lines.
#pragma once

#include <string>
#include <string_view>

namespace qv::obs {

struct TraceTag {
  std::string id;          // at most 16 characters
  std::string session;     // at most 12 characters
  std::string_view label;  // a static text, copied unchanged
};

// Clips `id` to 16 and `session` to 12 characters (no ellipsis). `label` must
// outlive the tag (a literal).
TraceTag make_trace_tag(std::string_view id, std::string_view label, std::string_view session);

}  // namespace qv::obs
