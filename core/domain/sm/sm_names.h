// Names the state tables write into the log. Log readers, the snapshot and the
// front end match on them, so they never change once released.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::sm {

inline constexpr std::string_view kLogTarget = "qv::sm";
inline constexpr std::string_view kTransitionMessage = "state table transition";
inline constexpr std::string_view kStaleMessage = "state table event names a row this table is not holding";

// Every table's name as written in the `sm` field.
inline constexpr std::string_view kPeerTransfer = "peer_transfer";
inline constexpr std::string_view kPeerWifiLink = "peer_wifi_link";
inline constexpr std::string_view kRadioAvail = "radio_avail";
inline constexpr std::string_view kRelayHold = "relay_hold";
inline constexpr std::string_view kAppLifecycle = "app_lifecycle";
inline constexpr std::string_view kGuidedStep = "guided_step";
inline constexpr std::string_view kPeerPresence = "peer_presence";
inline constexpr std::string_view kGroupMember = "group_member";
inline constexpr std::string_view kBleLink = "ble_link";

// How many characters of a row's id and session a log line keeps.
inline constexpr std::size_t kLoggedIdChars = 16;
inline constexpr std::size_t kLoggedSessionChars = 12;

}  // namespace qv::sm
