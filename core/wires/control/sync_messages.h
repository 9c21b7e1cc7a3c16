// Messages of the roster and profile sync, the WebRTC negotiation, the
// pair-state carrier, transfer offers, the clipboard exchange and the read
// receipt. The sealed carrier and the clipboard hello are in
// carrier_messages.h. See control_fields.h for how fields are described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/identity/roster/roster_sync.h"
#include "core/wires/control/control_fields.h"
#include "core/wires/control/control_kind.h"
#include "core/wires/control/control_values.h"
#include "core/wires/control/identity_records.h"

namespace qv::wires {

// "roster-sync": the sender's whole roster, as the identity area builds it;
// unknown members are skipped at every level and the texts are judged by the
// roster merge, not here.
struct RosterSync {
  static constexpr ControlKind kKind = ControlKind::RosterSync;
  using Payload = identity::RosterSync;
  identity::RosterSync payload;
  bool operator==(const RosterSync&) const = default;
};

// "profile-sync": synced profile fields, at most 1032 entries, key at most 256
// bytes and value at most 4096.
struct ProfileSync {
  static constexpr ControlKind kKind = ControlKind::ProfileSync;
  static constexpr bool kRefusesUnknownMembers = true;
  std::vector<ProfileFieldEntry> entries;
  static constexpr auto fields() { return std::tuple{field("fields", &ProfileSync::entries)}; }
  bool operator==(const ProfileSync&) const = default;
};

// "webrtc-offer" and "webrtc-answer": one SDP of the session's peer connection,
// at most 65536 bytes.
struct WebrtcOffer {
  static constexpr ControlKind kKind = ControlKind::WebrtcOffer;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string session_id;
  std::string sdp;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &WebrtcOffer::session_id), field("sdp", &WebrtcOffer::sdp)};
  }
  bool operator==(const WebrtcOffer&) const = default;
};
struct WebrtcAnswer {
  static constexpr ControlKind kKind = ControlKind::WebrtcAnswer;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string session_id;
  std::string sdp;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &WebrtcAnswer::session_id), field("sdp", &WebrtcAnswer::sdp)};
  }
  bool operator==(const WebrtcAnswer&) const = default;
};

// One ICE candidate with the members of RTCIceCandidateInit.
struct IceCandidate {
  static constexpr bool kRefusesUnknownMembers = true;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_m_line_index;
  std::optional<std::string> username_fragment;
  static constexpr auto fields() {
    return std::tuple{field("candidate", &IceCandidate::candidate),
                      field("sdpMid", &IceCandidate::sdp_mid, Presence::Optional),
                      field("sdpMLineIndex", &IceCandidate::sdp_m_line_index, Presence::Optional),
                      field("usernameFragment", &IceCandidate::username_fragment, Presence::Optional)};
  }
  bool operator==(const IceCandidate&) const = default;
};

// "webrtc-ice": one candidate for the other side; no reply.
struct WebrtcIce {
  static constexpr ControlKind kKind = ControlKind::WebrtcIce;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string session_id;
  IceCandidate candidate;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &WebrtcIce::session_id), field("candidate", &WebrtcIce::candidate)};
  }
  bool operator==(const WebrtcIce&) const = default;
};

// One pair-state protocol message: its CBOR in lowercase hex, judged by the
// pair-state code.
struct PairStateFrame {
  std::string payload;
  static constexpr auto fields() { return std::tuple{field("payload", &PairStateFrame::payload)}; }
  bool operator==(const PairStateFrame&) const = default;
};

// "pair-state": its one field stands directly in the message.
struct PairState {
  static constexpr ControlKind kKind = ControlKind::PairState;
  using Payload = PairStateFrame;
  PairStateFrame payload;
  bool operator==(const PairState&) const = default;
};

// "transfer-offer": an offer sealed to the recipient's account. delegated is
// written only when true and refuses null.
struct TransferOffer {
  static constexpr ControlKind kKind = ControlKind::TransferOffer;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string offer_id;
  std::string from_account;
  std::uint64_t total_size = 0;
  std::string sealed_payload;
  bool delegated = false;
  static constexpr auto fields() {
    return std::tuple{field("offerId", &TransferOffer::offer_id),
                      field("fromAccount", &TransferOffer::from_account),
                      field("totalSize", &TransferOffer::total_size),
                      field("sealedPayload", &TransferOffer::sealed_payload),
                      field("delegated", &TransferOffer::delegated, Presence::Flag)};
  }
  bool operator==(const TransferOffer&) const = default;
};

// "transfer-offer-respond": "accepted" or "declined"; path and reason at most
// 46 bytes each.
struct TransferOfferRespond {
  static constexpr ControlKind kKind = ControlKind::TransferOfferRespond;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string offer_id;
  std::string status;
  std::optional<std::string> path;
  std::optional<std::string> reason;
  static constexpr auto fields() {
    return std::tuple{field("offerId", &TransferOfferRespond::offer_id),
                      field("status", &TransferOfferRespond::status),
                      field("path", &TransferOfferRespond::path, Presence::Optional),
                      field("reason", &TransferOfferRespond::reason, Presence::Optional)};
  }
  bool operator==(const TransferOfferRespond&) const = default;
};

// "clipboard-update": a newly copied clip, sealed (snake_case members).
struct ClipboardUpdate {
  static constexpr ControlKind kKind = ControlKind::ClipboardUpdate;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string clip_id;
  std::string origin_device;
  std::int64_t ts_ms = 0;
  std::string nonce;
  std::string sealed;
  static constexpr auto fields() {
    return std::tuple{field("clip_id", &ClipboardUpdate::clip_id),
                      field("origin_device", &ClipboardUpdate::origin_device),
                      field("ts_ms", &ClipboardUpdate::ts_ms),
                      field("nonce", &ClipboardUpdate::nonce),
                      field("sealed", &ClipboardUpdate::sealed)};
  }
  bool operator==(const ClipboardUpdate&) const = default;
};

// "clipboard-fetch": asks the clip's source for its files.
struct ClipboardFetch {
  static constexpr ControlKind kKind = ControlKind::ClipboardFetch;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string clip_id;
  std::string nonce;
  std::string sealed;
  static constexpr auto fields() {
    return std::tuple{field("clip_id", &ClipboardFetch::clip_id),
                      field("nonce", &ClipboardFetch::nonce),
                      field("sealed", &ClipboardFetch::sealed)};
  }
  bool operator==(const ClipboardFetch&) const = default;
};

// "clipboard-pull" and "clipboard-pull-reply": ask for the current clip, and
// the sealed answer.
struct ClipboardPull {
  static constexpr ControlKind kKind = ControlKind::ClipboardPull;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string nonce;
  std::string sealed;
  static constexpr auto fields() {
    return std::tuple{field("nonce", &ClipboardPull::nonce), field("sealed", &ClipboardPull::sealed)};
  }
  bool operator==(const ClipboardPull&) const = default;
};
struct ClipboardPullReply {
  static constexpr ControlKind kKind = ControlKind::ClipboardPullReply;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string nonce;
  std::string sealed;
  static constexpr auto fields() {
    return std::tuple{field("nonce", &ClipboardPullReply::nonce), field("sealed", &ClipboardPullReply::sealed)};
  }
  bool operator==(const ClipboardPullReply&) const = default;
};

// "transfer-seen": the read receipt of one received transfer.
struct TransferSeen {
  static constexpr ControlKind kKind = ControlKind::TransferSeen;
  static constexpr bool kRefusesUnknownMembers = true;
  std::string transfer_id;
  static constexpr auto fields() { return std::tuple{field("transferId", &TransferSeen::transfer_id)}; }
  bool operator==(const TransferSeen&) const = default;
};

}  // namespace qv::wires
