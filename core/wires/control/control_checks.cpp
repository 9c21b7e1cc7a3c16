/*
 * Checks the form of control messages already held as structs: hex fields by length and alphabet,
 * free text by size in bytes, lists by entry count. There is one overload per message type, built
 * from a few small helpers that each answer success or a Protocol error whose text starts with a
 * message tag. Checks run in order and the first failure is returned, so their order decides which
 * error a message with several bad fields gets. Nothing is changed or stored, and words such as a
 * path or reason are limited in size but not matched against a known set.
 */
#include "core/wires/control/control_checks.h"
#include "core/domain/crypto/lower_hex.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv::wires {
namespace {

// Every refusal made here goes through this, which keeps the error kind the same for all of them.
std::unexpected<QvError> ctl_check_failure(std::string text) { return fail(ErrorKind::Protocol, std::move(text)); }

Status ctl_session_id_form(std::string_view tag, std::string_view id) {
  if (crypto::is_lower_hex(id, 32)) return {};
  return ctl_check_failure(std::string(tag) + ": sessionId must be 32 lowercase-hex chars");
}

// "{tag}: {name} exceeds {cap} bytes"
Status ctl_within_cap(std::string_view tag, std::string_view name, std::string_view text, std::size_t cap) {
  // The cap is inclusive and counts bytes, not characters, so a two-byte UTF-8 letter uses two.
  // The error names the field and the cap but does not repeat the text.
  if (text.size() <= cap) return {};
  return ctl_check_failure(std::string(tag) + ": " + std::string(name) + " exceeds " + std::to_string(cap) + " bytes");
}

// An absent field passes, and so does one that is present but empty.
Status ctl_within_cap_if(std::string_view tag, std::string_view name, const std::optional<std::string>& text,
                         std::size_t cap) {
  if (!text) return {};
  return ctl_within_cap(tag, name, std::string_view(*text), cap);
}

Status ctl_lane_advert_caps(std::string_view lane, const std::optional<PeerWifiLaneAdv>& adv) {
  if (!adv) return {};
  // Puts the lane into the field name, as in "peer-wifi-caps: hostApLane.state exceeds ...", since
  // the three lanes share these checks. The joined names are temporaries that live until each call
  // returns, and the error text is a string of its own.
  const std::string prefix = std::string(lane) + '.';
  if (auto st = ctl_within_cap("peer-wifi-caps", prefix + "state", adv->state, kShortWordCap); !st) return st;
  if (auto st = ctl_within_cap_if("peer-wifi-caps", prefix + "reason", adv->reason, kShortWordCap); !st) return st;
  return ctl_within_cap_if("peer-wifi-caps", prefix + "enable", adv->enable, kShortWordCap);
}

// 64 hex digits stand for 32 bytes. The tag is passed in because both the seed epoch and the
// rotation record carry a writer.
Status ctl_epoch_writer_form(std::string_view tag, const std::string& writer) {
  if (crypto::is_lower_hex(writer, 64)) return {};
  return ctl_check_failure(std::string(tag) + ": epoch writer must be a 64 lowercase-hex DeviceID");
}

// Offer and answer differ only in their tag. The SDP is limited in size and not parsed.
Status ctl_sdp_checks(std::string_view tag, const std::string& session_id, const std::string& sdp) {
  if (auto st = ctl_session_id_form(tag, session_id); !st) return st;
  return ctl_within_cap(tag, "sdp", sdp, kSdpCap);
}

// Looks at form only: the signature must have 128 hex digits, but it is not verified against a key
// here. One error text covers the three 64-digit fields, so it does not tell which of them was
// wrong.
Status ctl_rotation_record_checks(const identity::AccountRotateWire& r) {
  if (!crypto::is_lower_hex(r.new_account_pub, 64) || !crypto::is_lower_hex(r.removed_device_id, 64) ||
      !crypto::is_lower_hex(r.rot_eph_pub, 64)) {
    return ctl_check_failure("account-rotate: newAccountPub / removedDeviceId / rotEphPub must be 64 lowercase-hex");
  }
  if (!crypto::is_lower_hex(r.sig, 128)) return ctl_check_failure("account-rotate: sig must be 128 lowercase-hex");
  if (auto st = ctl_epoch_writer_form("account-rotate", r.new_roster_version.writer); !st) return st;
  // The count is checked before the loop, so an overlong list is refused without looking at its
  // entries.
  if (r.sealed.size() > kRotationSealedCap) {
    return ctl_check_failure("account-rotate: too many sealed entries (> " + std::to_string(kRotationSealedCap) + ")");
  }
  for (const identity::SealedEntryWire& e : r.sealed) {
    if (!crypto::is_lower_hex(e.x25519_pub, 64)) {
      return ctl_check_failure("account-rotate: sealed x25519Pub must be 64 lowercase-hex");
    }
    // The envelope's length varies, so it has a cap instead of a fixed size. The cap counts hex
    // digits, two per byte, and is tested first so that an overlong text is not scanned.
    if (e.env.size() > kRotationEnvHexCap || !crypto::is_lower_hex(e.env)) {
      return ctl_check_failure("account-rotate: sealed env must be lowercase-hex of at most " +
                           std::to_string(kRotationEnvHexCap) + " chars");
    }
  }
  return {};
}

}  // namespace

// Also used for the caps carried inside link-state and path-switch. The tag is fixed, so a refusal
// there still begins with "peer-wifi-caps:" and not with the outer message's name.
Status validate_peer_wifi_caps(const PeerWifiCapsAdv& caps) {
  if (caps.awdl_token && !crypto::is_lower_hex(*caps.awdl_token, 32)) {
    return ctl_check_failure("peer-wifi-caps: awdlToken must be 32 lowercase-hex chars");
  }
  if (auto st = ctl_lane_advert_caps("hostApLane", caps.host_ap_lane); !st) return st;
  if (auto st = ctl_lane_advert_caps("joinApLane", caps.join_ap_lane); !st) return st;
  return ctl_lane_advert_caps("awdlLane", caps.awdl_lane);
}

Status validate_control_message(const Paused& m) {
  if (auto st = ctl_session_id_form("paused", m.session_id); !st) return st;
  return ctl_within_cap("paused", "reason", m.reason, kShortWordCap);
}

Status validate_control_message(const Resumed& m) { return ctl_session_id_form("resumed", m.session_id); }

// The entry count is checked before any entry, then each key before its value; an empty list
// passes.
Status validate_control_message(const ProfileSync& m) {
  if (m.entries.size() > kProfileFieldsCap) {
    return ctl_check_failure("profile-sync: too many fields (> " + std::to_string(kProfileFieldsCap) + ")");
  }
  for (const ProfileFieldEntry& e : m.entries) {
    if (auto st = ctl_within_cap("profile-sync", "key", e.key, kProfileKeyCap); !st) return st;
    if (auto st = ctl_within_cap("profile-sync", "value", e.value, kProfileValueCap); !st) return st;
  }
  return {};
}

Status validate_control_message(const WebrtcOffer& m) { return ctl_sdp_checks("webrtc-offer", m.session_id, m.sdp); }

Status validate_control_message(const WebrtcAnswer& m) { return ctl_sdp_checks("webrtc-answer", m.session_id, m.sdp); }

// The outer `candidate` is a struct and the inner one its text. Only that text is limited; the
// struct's other members are not looked at here.
Status validate_control_message(const WebrtcIce& m) {
  if (auto st = ctl_session_id_form("webrtc-ice", m.session_id); !st) return st;
  return ctl_within_cap("webrtc-ice", "candidate", m.candidate.candidate, kIceCandidateCap);
}

// Both fields are optional, so a message with neither passes.
Status validate_control_message(const TransferOfferRespond& m) {
  if (auto st = ctl_within_cap_if("transfer-offer-respond", "path", m.path, kShortWordCap); !st) return st;
  return ctl_within_cap_if("transfer-offer-respond", "reason", m.reason, kShortWordCap);
}

Status validate_control_message(const PeerWifiCaps& m) { return validate_peer_wifi_caps(m.payload); }

Status validate_control_message(const LinkState& m) {
  // A link state without caps has nothing to check and passes.
  if (!m.payload.caps) return {};
  return validate_peer_wifi_caps(*m.payload.caps);
}

// Only the epoch's writer is checked.
Status validate_control_message(const SeedEpoch& m) { return ctl_epoch_writer_form("seed-epoch", m.epoch.writer); }

Status validate_control_message(const AccountRotate& m) {
  const auto& records = m.payload.records;
  // Together with the cap on sealed entries in each record, this bounds the work: at most
  // kRotationRecordsCap times kRotationSealedCap entries are examined.
  if (records.size() > kRotationRecordsCap) {
    return ctl_check_failure("account-rotate: too many records (> " + std::to_string(kRotationRecordsCap) + ")");
  }
  for (const identity::AccountRotateWire& r : records) {
    // One bad record refuses the whole message, including the good records before it.
    if (auto st = ctl_rotation_record_checks(r); !st) return st;
  }
  return {};
}

Status validate_control_message(const PeerWifiCreds& m) {
  constexpr std::string_view tag = "peer-wifi-creds";
  if (auto st = ctl_session_id_form(tag, m.session_id); !st) return st;
  if (auto st = ctl_within_cap(tag, "ssid", m.ssid, kSsidCap); !st) return st;
  // As with the other caps, a refusal says only "psk" and the limit, so the key itself does not
  // get into the error text.
  if (auto st = ctl_within_cap(tag, "psk", m.psk, kPskCap); !st) return st;
  if (auto st = ctl_within_cap(tag, "hostIp", m.host_ip, kShortWordCap); !st) return st;
  if (auto st = ctl_within_cap(tag, "band", m.band, kShortWordCap); !st) return st;
  if (auto st = ctl_within_cap(tag, "addressing", m.addressing, kShortWordCap); !st) return st;
  if (auto st = ctl_within_cap_if(tag, "joinerIp", m.joiner_ip, kShortWordCap); !st) return st;
  return ctl_within_cap_if(tag, "groupToken", m.group_token, kShortWordCap);
}

Status validate_control_message(const PeerWifiForming& m) {
  if (auto st = ctl_session_id_form("peer-wifi-forming", m.session_id); !st) return st;
  return ctl_within_cap("peer-wifi-forming", "stage", m.stage, kShortWordCap);
}

Status validate_control_message(const PeerWifiEnableRequest& m) {
  return ctl_within_cap("peer-wifi-enable-request", "lane", m.lane, kShortWordCap);
}

Status validate_control_message(const PeerWifiEnableResponse& m) {
  constexpr std::string_view tag = "peer-wifi-enable-response";
  if (auto st = ctl_within_cap(tag, "outcome", m.outcome, kShortWordCap); !st) return st;
  if (auto st = ctl_within_cap_if(tag, "reason", m.reason, kShortWordCap); !st) return st;
  return ctl_within_cap_if(tag, "alternative", m.alternative, kShortWordCap);
}

Status validate_control_message(const FriendDial& m) {
  if (auto st = ctl_session_id_form("friend-dial", m.session_id); !st) return st;
  // This `tag` is a field of the message, 16 hex digits for 8 bytes, not the message name that
  // starts the error texts.
  if (!crypto::is_lower_hex(m.tag, 16)) return ctl_check_failure("friend-dial: tag must be 16 lowercase-hex chars");
  return {};
}

Status validate_control_message(const PathSwitch& m) {
  constexpr std::string_view tag = "path-switch";
  if (auto st = ctl_session_id_form(tag, m.session_id); !st) return st;
  if (auto st = ctl_within_cap(tag, "path", m.path, kShortWordCap); !st) return st;
  if (auto st = ctl_within_cap(tag, "reason", m.reason, kShortWordCap); !st) return st;
  if (auto st = ctl_within_cap_if(tag, "why", m.why, kShortWordCap); !st) return st;
  // Each offer has the same cap as a single word. The error says "offers entry" without its index.
  for (const std::string& offer : m.offers) {
    if (auto st = ctl_within_cap(tag, "offers entry", offer, kShortWordCap); !st) return st;
  }
  // The optional caps come last, so an error in the message's own fields is reported before one
  // inside them.
  if (m.caps) return validate_peer_wifi_caps(*m.caps);
  return {};
}

Status validate_control_message(const PathHold& m) { return ctl_session_id_form("path-hold", m.session_id); }

Status validate_control_message(const FriendAsk& m) {
  if (auto st = ctl_within_cap("friend-ask", "handle", m.handle, kFriendHandleCap); !st) return st;
  if (auto st = ctl_within_cap("friend-ask", "proof", m.proof, kFriendProofCap); !st) return st;
  // An empty accountId is accepted as not given; any other value must be the full 64 digits.
  if (!m.account_id.empty() && !crypto::is_lower_hex(m.account_id, 64)) {
    return ctl_check_failure("friend-ask: accountId must be 64 lowercase-hex chars");
  }
  return ctl_within_cap_if("friend-ask", "reason", m.reason, kFriendReasonCap);
}

Status validate_control_message(const LinkEnroll& m) {
  if (auto st = ctl_session_id_form("link-enroll", m.session_id); !st) return st;
  // The enclosed line is limited in size only and is not parsed here.
  return ctl_within_cap("link-enroll", "line", m.line, kLinkEnrollLineCap);
}

}  // namespace qv::wires
