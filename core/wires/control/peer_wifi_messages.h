// Messages of direct Wi-Fi (capabilities, credentials, forming, lane enable),
// the link state, and the account-seed epoch and key-rotation records that an
// account's devices exchange. The direct Wi-Fi records write an absent optional
// member as null. See control_fields.h for how fields are described.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/identity/roster/versioned_field.h"
#include "core/identity/rotation/account_rotate_wire_record.h"
#include "core/wires/control/control_fields.h"
#include "core/wires/control/control_kind.h"
#include "core/wires/control/identity_records.h"

namespace qv::wires {

// The advert of one disabled lane: state ("disabled"), why, and how it can be
// enabled; each at most 46 bytes.
struct PeerWifiLaneAdv {
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> enable;
  static constexpr auto fields() {
    return std::tuple{field("state", &PeerWifiLaneAdv::state),
                      field("reason", &PeerWifiLaneAdv::reason, Presence::OptionalNull),
                      field("enable", &PeerWifiLaneAdv::enable, Presence::OptionalNull)};
  }
  bool operator==(const PeerWifiLaneAdv&) const = default;
};

// A device's direct Wi-Fi abilities; always written with all fourteen members.
// The four last flags have three states: absent is not false.
struct PeerWifiCapsAdv {
  bool can_host_ap = false;
  bool can_join_ap = false;
  bool join_needs_prompt = false;
  bool host_keeps_sta = false;
  bool join_keeps_sta = false;
  bool awdl = false;
  std::optional<std::string> awdl_token;
  std::optional<PeerWifiLaneAdv> host_ap_lane;
  std::optional<PeerWifiLaneAdv> join_ap_lane;
  std::optional<PeerWifiLaneAdv> awdl_lane;
  std::optional<bool> hosts_dhcp;
  std::optional<bool> can_join_static_addressing;
  std::optional<bool> link_local;
  std::optional<bool> native_group;
  static constexpr auto fields() {
    using R = PeerWifiCapsAdv;
    return std::tuple{field("canHostAp", &R::can_host_ap),
                      field("canJoinAp", &R::can_join_ap),
                      field("joinNeedsPrompt", &R::join_needs_prompt),
                      field("hostKeepsSta", &R::host_keeps_sta),
                      field("joinKeepsSta", &R::join_keeps_sta),
                      field("awdl", &R::awdl),
                      field("awdlToken", &R::awdl_token, Presence::OptionalNull),
                      field("hostApLane", &R::host_ap_lane, Presence::OptionalNull),
                      field("joinApLane", &R::join_ap_lane, Presence::OptionalNull),
                      field("awdlLane", &R::awdl_lane, Presence::OptionalNull),
                      field("hostsDhcp", &R::hosts_dhcp, Presence::OptionalNull),
                      field("canJoinStaticAddressing", &R::can_join_static_addressing, Presence::OptionalNull),
                      field("linkLocal", &R::link_local, Presence::OptionalNull),
                      field("nativeGroup", &R::native_group, Presence::OptionalNull)};
  }
  bool operator==(const PeerWifiCapsAdv&) const = default;
};

// "peer-wifi-caps": the record's members stand directly in the message.
struct PeerWifiCaps {
  static constexpr ControlKind kKind = ControlKind::PeerWifiCaps;
  using Payload = PeerWifiCapsAdv;
  PeerWifiCapsAdv payload;
  bool operator==(const PeerWifiCaps&) const = default;
};

// The sender's Wi-Fi power, LAN presence and, when it has one, its capability
// record (left out when absent, never null).
struct LinkStateAdv {
  bool wifi_on = false;
  bool on_lan = false;
  std::optional<PeerWifiCapsAdv> caps;
  static constexpr auto fields() {
    return std::tuple{field("wifiOn", &LinkStateAdv::wifi_on),
                      field("onLan", &LinkStateAdv::on_lan),
                      field("caps", &LinkStateAdv::caps, Presence::Optional)};
  }
  bool operator==(const LinkStateAdv&) const = default;
};

// "link-state": pushed over the BLE link whenever one of its values changes.
struct LinkState {
  static constexpr ControlKind kKind = ControlKind::LinkState;
  using Payload = LinkStateAdv;
  LinkStateAdv payload;
  bool operator==(const LinkState&) const = default;
};

// "seed-epoch": the epoch of the sender's account seed; its writer must be a
// DeviceID.
struct SeedEpoch {
  static constexpr ControlKind kKind = ControlKind::SeedEpoch;
  static constexpr bool kRefusesUnknownMembers = true;
  identity::VersionedField<std::uint64_t> epoch;
  static constexpr auto fields() { return std::tuple{field("epoch", &SeedEpoch::epoch)}; }
  bool operator==(const SeedEpoch&) const = default;
};

// The rotation records a device that is ahead delivers, at most 16.
struct AccountRotateFrame {
  static constexpr bool kRefusesUnknownMembers = true;
  std::vector<identity::AccountRotateWire> records;
  static constexpr auto fields() { return std::tuple{field("records", &AccountRotateFrame::records)}; }
  bool operator==(const AccountRotateFrame&) const = default;
};

// "account-rotate": the frame's one member stands directly in the message.
struct AccountRotate {
  static constexpr ControlKind kKind = ControlKind::AccountRotate;
  using Payload = AccountRotateFrame;
  AccountRotateFrame payload;
  bool operator==(const AccountRotate&) const = default;
};

// "peer-wifi-creds": the hosted group's credentials for the joiner. The psk is
// a per-session secret: never log this message's fields.
struct PeerWifiCreds {
  static constexpr ControlKind kKind = ControlKind::PeerWifiCreds;
  std::string session_id;
  std::string ssid;
  std::string psk;
  std::string host_ip;
  std::uint16_t host_port = 0;
  std::string band;
  std::string addressing;
  std::optional<std::uint16_t> channel;
  std::optional<std::string> joiner_ip;
  std::optional<std::string> group_token;
  static constexpr auto fields() {
    using R = PeerWifiCreds;
    return std::tuple{field("sessionId", &R::session_id),
                      field("ssid", &R::ssid),
                      field("psk", &R::psk),
                      field("hostIp", &R::host_ip),
                      field("hostPort", &R::host_port),
                      field("band", &R::band),
                      field("addressing", &R::addressing),
                      field("channel", &R::channel, Presence::OptionalNull),
                      field("joinerIp", &R::joiner_ip, Presence::OptionalNull),
                      field("groupToken", &R::group_token, Presence::OptionalNull)};
  }
  bool operator==(const PeerWifiCreds&) const = default;
};

// "peer-wifi-forming": keep waiting (stage "consent" or "link") or the
// formation was abandoned ("failed").
struct PeerWifiForming {
  static constexpr ControlKind kKind = ControlKind::PeerWifiForming;
  std::string session_id;
  std::string stage;
  std::uint64_t wait_ms = 0;
  static constexpr auto fields() {
    return std::tuple{field("sessionId", &PeerWifiForming::session_id),
                      field("stage", &PeerWifiForming::stage),
                      field("waitMs", &PeerWifiForming::wait_ms)};
  }
  bool operator==(const PeerWifiForming&) const = default;
};

// "peer-wifi-enable-request": asks the peer to enable one of its lanes
// ("host-ap", "join-ap" or "awdl").
struct PeerWifiEnableRequest {
  static constexpr ControlKind kKind = ControlKind::PeerWifiEnableRequest;
  std::string lane;
  static constexpr auto fields() { return std::tuple{field("lane", &PeerWifiEnableRequest::lane)}; }
  bool operator==(const PeerWifiEnableRequest&) const = default;
};

// "peer-wifi-enable-response": the outcome, with an optional reason and
// alternative lane.
struct PeerWifiEnableResponse {
  static constexpr ControlKind kKind = ControlKind::PeerWifiEnableResponse;
  std::string outcome;
  std::optional<std::string> reason;
  std::optional<std::string> alternative;
  static constexpr auto fields() {
    return std::tuple{field("outcome", &PeerWifiEnableResponse::outcome),
                      field("reason", &PeerWifiEnableResponse::reason, Presence::OptionalNull),
                      field("alternative", &PeerWifiEnableResponse::alternative, Presence::OptionalNull)};
  }
  bool operator==(const PeerWifiEnableResponse&) const = default;
};

}  // namespace qv::wires
