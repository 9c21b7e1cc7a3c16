// ControlMessage: one message of the control line between two devices.
//
// Adding a kind (a new protocol version): give it a tag in control_kind.h,
// write its struct (kKind, its fields, operator==) in the header of its
// family, add it to the variant in kind order, and, where the kind has checks
// after decoding, give it a `validate_control_message` overload in
// control_checks.h. The codec registers every alternative by its kKind and
// refuses to build while a kind has no alternative.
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
#include "core/wires/control/path_messages.h"
#include "core/wires/control/peer_wifi_messages.h"
#include "core/wires/control/session_setup_messages.h"
#include "core/wires/control/sync_messages.h"

namespace qv::wires {

using ControlMessage = std::variant<SessionHello,
                                    SessionAck,
                                    SessionResume,
                                    ProbeProof,
                                    ProbeAck,
                                    ProgressQuery,
                                    Progress,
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
                                    Pause,
                                    Resume,
                                    Paused,
                                    Resumed,
                                    FileVerified,
                                    FileFailed,
                                    RosterSync,
                                    ProfileSync,
                                    WebrtcOffer,
                                    WebrtcAnswer,
                                    WebrtcIce,
                                    Sealed,
                                    PairState,
                                    TransferOffer,
                                    TransferOfferRespond,
                                    ClipboardUpdate,
                                    ClipboardHello,
                                    ClipboardFetch,
                                    ClipboardPull,
                                    ClipboardPullReply,
                                    TransferSeen,
                                    PeerWifiCaps,
                                    LinkState,
                                    SeedEpoch,
                                    AccountRotate,
                                    PeerWifiCreds,
                                    PeerWifiForming,
                                    PeerWifiEnableRequest,
                                    PeerWifiEnableResponse,
                                    FriendDial,
                                    PathSwitch,
                                    PathHold,
                                    QuickShareEnd,
                                    FriendAsk,
                                    LinkEnroll>;

static_assert(std::variant_size_v<ControlMessage> == kControlKindCount, "every kind has its message struct");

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
