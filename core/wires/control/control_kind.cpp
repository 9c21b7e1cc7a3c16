/*
 * Both functions walk kControlTags, whose index is the kind's value, to look up or list tags.
 */
#include "core/wires/control/control_kind.h"

#include <string>

namespace qv::wires {

std::optional<ControlKind> control_kind_from_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kControlKindCount; ++i) {
    if (kControlTags[i] == tag) return static_cast<ControlKind>(i);
  }
  return std::nullopt;
}

std::string_view control_tag_list_text() {
  // Built once, on the first call; being static, it outlives every view returned.
  static const std::string text = [] {
    std::string s = "one of ";
    for (std::size_t i = 0; i < kControlKindCount; ++i) {
      if (i != 0) s += ", ";
      s += '`';
      s += kControlTags[i];
      s += '`';
    }
    return s;
  }();
  return text;
}

}  // namespace qv::wires
