// ControlMessage: one message of the control line between two devices.
//
// Every kind of the message set has a tag (control_kind.h); the kinds listed in
// the variant below have their fields built. Adding a kind: write its struct
// (kKind, its fields, operator==) in the header of its family, add it to the
// variant, and, where the kind has checks after decoding, give it a
// `validate_control_message` overload. The codec registers every alternative of
// the variant by its kKind, so nothing else changes. Until then a line of that
// kind fails to decode with a Protocol error that names it as not supported
// yet, rather than being read as some other kind or skipped as unknown.
//
// The alternatives are listed in kind order; code branches on
// control_message_kind(), never on the variant's index.
#pragma once

#include <string_view>
#include <type_traits>
#include <variant>

#include "core/wires/control/carrier_messages.h"
#include "core/wires/control/control_kind.h"
#include "core/wires/control/link_messages.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::wires {

using ControlMessage = std::variant<SessionHello,
                                    SessionAck,
                                    ProbeProof,
                                    ProbeAck,
                                    Candidates,
                                    UnknownPeer,
                                    MtuAdv,
                                    SealSalt,
                                    ReconnectHello,
                                    LinkPing,
                                    LinkPong,
                                    ReconnectChallenge,
                                    ReconnectProof,
                                    ReconnectConfirm,
                                    LinkOpener,
                                    Cancel,
                                    Sealed,
                                    ClipboardHello,
                                    QuickShareEnd>;

// The kind of a message.
inline ControlKind control_message_kind(const ControlMessage& m) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kKind; }, m);
}

// The tag of a message's kind ("cancel"), for logs and error texts.
inline std::string_view control_message_type_name(const ControlMessage& m) {
  return control_kind_tag(control_message_kind(m));
}

// A deep copy: every message owns all of its values, so a copy shares nothing
// with the original.
inline ControlMessage clone_control_message(const ControlMessage& m) { return m; }

}  // namespace qv::wires
