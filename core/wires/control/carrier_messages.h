// The sealed carrier message and the unit messages that open a clipboard
// connection and end a quick share. See control_fields.h for the description.
#pragma once

#include <string>
#include <tuple>

#include "core/wires/control/control_fields.h"
#include "core/wires/control/control_kind.h"

namespace qv::wires {

// A sealed control frame as base64url text without padding. Refuses members
// it does not know.
struct SealedEnvelope {
  static constexpr bool kRefusesUnknownMembers = true;
  std::string frame;
  static constexpr auto fields() { return std::tuple{field("frame", &SealedEnvelope::frame)}; }
  bool operator==(const SealedEnvelope&) const = default;
};

// "sealed": its one field is the envelope's frame, directly in the message.
struct Sealed {
  static constexpr ControlKind kKind = ControlKind::Sealed;
  using Payload = SealedEnvelope;
  SealedEnvelope payload;
  bool operator==(const Sealed&) const = default;
};

// "clipboard-hello": the first line of a clipboard connection (unit).
struct ClipboardHello {
  static constexpr ControlKind kKind = ControlKind::ClipboardHello;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const ClipboardHello&) const = default;
};

// "quick-share-end": ends a quick share session (unit).
struct QuickShareEnd {
  static constexpr ControlKind kKind = ControlKind::QuickShareEnd;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const QuickShareEnd&) const = default;
};

}  // namespace qv::wires
