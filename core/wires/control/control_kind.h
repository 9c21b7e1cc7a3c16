// The kinds of control message and their "type" tags.
//
// The order of ControlKind is the declaration order of the message set and the
// order of the codec's dispatch; it never changes, new kinds are only appended
// by a new protocol version. Each kind has its message struct in
// ControlMessage (control_message.h); the codec refuses to build otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::wires {

enum class ControlKind : std::uint8_t {
  SessionHello,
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
  LinkEnroll,
};

inline constexpr std::size_t kControlKindCount = 54;

// The "type" tags, indexed by ControlKind.
inline constexpr std::array<std::string_view, kControlKindCount> kControlTags = {
    "session-hello",
    "session-ack",
    "session-resume",
    "probe-proof",
    "probe-ack",
    "progress-query",
    "progress",
    "candidates",
    "unknown-peer",
    "mtu-adv",
    "seal-salt",
    "reconnect-hello",
    "link-ping",
    "link-pong",
    "reconnect-challenge",
    "reconnect-proof",
    "reconnect-confirm",
    "link-opener",
    "cancel",
    "pause",
    "resume",
    "paused",
    "resumed",
    "file-verified",
    "file-failed",
    "roster-sync",
    "profile-sync",
    "webrtc-offer",
    "webrtc-answer",
    "webrtc-ice",
    "sealed",
    "pair-state",
    "transfer-offer",
    "transfer-offer-respond",
    "clipboard-update",
    "clipboard-hello",
    "clipboard-fetch",
    "clipboard-pull",
    "clipboard-pull-reply",
    "transfer-seen",
    "peer-wifi-caps",
    "link-state",
    "seed-epoch",
    "account-rotate",
    "peer-wifi-creds",
    "peer-wifi-forming",
    "peer-wifi-enable-request",
    "peer-wifi-enable-response",
    "friend-dial",
    "path-switch",
    "path-hold",
    "quick-share-end",
    "friend-ask",
    "link-enroll",
};

static_assert(static_cast<std::size_t>(ControlKind::LinkEnroll) + 1 == kControlKindCount);

// The tag of a kind ("link-ping"), for the wire, logs and error texts.
constexpr std::string_view control_kind_tag(ControlKind k) { return kControlTags[static_cast<std::size_t>(k)]; }

// The kind whose tag is exactly `tag` (byte for byte, case-sensitive), or none.
std::optional<ControlKind> control_kind_from_tag(std::string_view tag);

// "one of `session-hello`, `session-ack`, ..., `link-enroll`": the list of every
// tag as the decoder's unknown-variant error names it.
std::string_view control_tag_list_text();

}  // namespace qv::wires
