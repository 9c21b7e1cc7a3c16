/*
 * Builds a tag by appending clipped copies to its empty strings, while the label stays a view.
 */
#include "core/obs/trace_tag.h"

#include "core/obs/text_clip.h"

namespace qv::obs {

TraceTag make_trace_tag(std::string_view id, std::string_view label, std::string_view session) {
  TraceTag tag;
  tag.label = label;
  push_truncated_chars(tag.id, id, 16);
  push_truncated_chars(tag.session, session, 12);
  return tag;
}

}  // namespace qv::obs
