// Messages that set up and keep a BLE link, and the messages that steer one
// running transfer session. Field names, order and presence are the wire contract; see
// control_fields.h for how they are described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/wires/control/control_fields.h"
#include "core/wires/control/control_kind.h"

namespace qv::wires {

// "mtu-adv": the receive MTU this side offers when a link comes up.
struct MtuAdv {
  static constexpr ControlKind kKind = ControlKind::MtuAdv;
  std::uint16_t rx_mtu = 0;
  std::optional<std::string> link_nonce;
  std::optional<std::uint32_t> compat;
  static constexpr auto fields() {
    return std::tuple{field("rxMtu", &MtuAdv::rx_mtu),
                      field("linkNonce", &MtuAdv::link_nonce, Presence::Optional),
                      field("compat", &MtuAdv::compat, Presence::Optional)};
  }
  bool operator==(const MtuAdv&) const = default;
};

// This device's control-seal salt for the current run; mac and fresh travel together.
struct SealSaltAdv {
  std::string salt;
  std::optional<std::string> mac;
  std::optional<std::uint64_t> fresh;
  static constexpr auto fields() {
    return std::tuple{field("salt", &SealSaltAdv::salt),
                      field("mac", &SealSaltAdv::mac, Presence::Optional),
                      field("fresh", &SealSaltAdv::fresh, Presence::Optional)};
  }
  bool operator==(const SealSaltAdv&) const = default;
};

// "seal-salt": its fields are those of SealSaltAdv, directly in the message.
struct SealSalt {
  static constexpr ControlKind kKind = ControlKind::SealSalt;
  using Payload = SealSaltAdv;
  SealSaltAdv payload;
  bool operator==(const SealSalt&) const = default;
};

// Unit messages: the line is the "type" member alone; other members are ignored.
struct ReconnectHello {
  static constexpr ControlKind kKind = ControlKind::ReconnectHello;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const ReconnectHello&) const = default;
};
struct LinkPing {
  static constexpr ControlKind kKind = ControlKind::LinkPing;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const LinkPing&) const = default;
};
struct LinkPong {
  static constexpr ControlKind kKind = ControlKind::LinkPong;
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const LinkPong&) const = default;
};

// "reconnect-challenge": first step of reconnect auth between paired devices.
struct ReconnectChallenge {
  static constexpr ControlKind kKind = ControlKind::ReconnectChallenge;
  std::string challenge;
  std::string claimed_device_id;
  std::string opener_proof;
  static constexpr auto fields() {
    return std::tuple{field("challenge", &ReconnectChallenge::challenge),
                      field("claimedDeviceId", &ReconnectChallenge::claimed_device_id),
                      field("openerProof", &ReconnectChallenge::opener_proof)};
  }
  bool operator==(const ReconnectChallenge&) const = default;
};

// "reconnect-proof": the responder's answer to a challenge.
struct ReconnectProof {
  static constexpr ControlKind kKind = ControlKind::ReconnectProof;
  std::string proof;
  std::optional<std::string> responder_challenge;
  static constexpr auto fields() {
    return std::tuple{field("proof", &ReconnectProof::proof),
                      field("responderChallenge", &ReconnectProof::responder_challenge, Presence::Optional)};
  }
  bool operator==(const ReconnectProof&) const = default;
};

// "reconnect-confirm": the initiator's last step of reconnect auth.
struct ReconnectConfirm {
  static constexpr ControlKind kKind = ControlKind::ReconnectConfirm;
  std::string proof;
  static constexpr auto fields() { return std::tuple{field("proof", &ReconnectConfirm::proof)}; }
  bool operator==(const ReconnectConfirm&) const = default;
};

// "link-opener": attributes a freshly dialled link to a known device.
struct LinkOpener {
  static constexpr ControlKind kKind = ControlKind::LinkOpener;
  std::string claimed_device_id;
  std::string proof;
  static constexpr auto fields() {
    return std::tuple{field("claimedDeviceId", &LinkOpener::claimed_device_id),
                      field("proof", &LinkOpener::proof)};
  }
  bool operator==(const LinkOpener&) const = default;
};

// "cancel": ends a transfer session; the session id is not checked here (the
// session compares it with its own).
struct Cancel {
  static constexpr ControlKind kKind = ControlKind::Cancel;
  std::string session_id;
  std::optional<std::string> reason;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &Cancel::session_id),
                      field("reason", &Cancel::reason, Presence::Optional)};
  }
  bool operator==(const Cancel&) const = default;
};

// "pause" and "resume": the sending side asks its peer to pause or resume the
// session; the session compares the id with its own, the codec does not.
struct Pause {
  static constexpr ControlKind kKind = ControlKind::Pause;
  std::string session_id;
  static constexpr auto fields() { return std::tuple{field("sessionId", &Pause::session_id)}; }
  bool operator==(const Pause&) const = default;
};
struct Resume {
  static constexpr ControlKind kKind = ControlKind::Resume;
  std::string session_id;
  static constexpr auto fields() { return std::tuple{field("sessionId", &Resume::session_id)}; }
  bool operator==(const Resume&) const = default;
};

// "paused": the sending side's transfer is blocked; reason is a BlockedReason
// code (at most 46 bytes), shown as "peer-paused" when the receiver does not
// know it.
struct Paused {
  static constexpr ControlKind kKind = ControlKind::Paused;
  std::string session_id;
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &Paused::session_id), field("reason", &Paused::reason)};
  }
  bool operator==(const Paused&) const = default;
};

// "resumed": the sending side's transfer is no longer blocked.
struct Resumed {
  static constexpr ControlKind kKind = ControlKind::Resumed;
  std::string session_id;
  static constexpr auto fields() { return std::tuple{field("sessionId", &Resumed::session_id)}; }
  bool operator==(const Resumed&) const = default;
};

// "file-verified" and "file-failed": the receiver's verdict on one file.
struct FileVerified {
  static constexpr ControlKind kKind = ControlKind::FileVerified;
  std::string session_id;
  std::string file_id;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &FileVerified::session_id), field("fileId", &FileVerified::file_id)};
  }
  bool operator==(const FileVerified&) const = default;
};
struct FileFailed {
  static constexpr ControlKind kKind = ControlKind::FileFailed;
  std::string session_id;
  std::string file_id;
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &FileFailed::session_id),
                      field("fileId", &FileFailed::file_id),
                      field("reason", &FileFailed::reason)};
  }
  bool operator==(const FileFailed&) const = default;
};
// The reason of a "file-failed" from a receiver that could not save the file
// (its disk, its folder): the sender reports it as the peer's, not the file's.
inline constexpr std::string_view kCouldNotWriteDownload = "could-not-write-download";

}  // namespace qv::wires
