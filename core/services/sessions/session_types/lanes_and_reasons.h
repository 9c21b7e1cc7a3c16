// The lanes a transfer can take and the reasons a running transfer can wait
// without failing. Both travel as kebab-case texts on control lines, in
// listener calls and in front-end events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::sessions {

// Every lane a transfer can take. Guided steps and lane choices name only the
// first three (their codes are the data-class bytes, see below).
enum class PathLane : std::uint8_t { LanDirect, PeerWifi, ServerP2p, Relay, Mailbox };

// "lan-direct", "peer-wifi", "server-p2p", "relay", "mailbox".
std::string_view path_lane_text(PathLane lane);
// Exactly one of the five texts (case-sensitive), else none.
std::optional<PathLane> parse_path_lane(std::string_view text);

// The class byte of a data stream or rung: the guidance lane code. Lower is
// preferred; kNoDataClass while there is none.
inline constexpr std::uint8_t kDataClassLanDirect = 0;
inline constexpr std::uint8_t kDataClassPeerWifi = 1;
inline constexpr std::uint8_t kDataClassServerP2p = 2;  // the internet class
inline constexpr std::uint8_t kNoDataClass = 255;

// The path class a transfer-history record stores.
enum class HistoryPathClass : std::uint8_t { LanDirect = 0, ServerP2p = 1, Relay = 2, Mailbox = 3, None = 255 };

// The lane a history record names for a transfer that ran over WebRTC, from
// the candidate pair ICE selected ("relay/host", ...): the relay lane when
// either end is a TURN relay, else the server-p2p lane (also when no pair is
// known).
PathLane webrtc_history_lane(std::optional<std::string_view> selected_pair);

// A blocked reason is kept as its text, so a value this build does not know
// passes through unchanged.
using BlockedReason = std::string;

namespace blocked_reason {
inline constexpr std::string_view kWifiOff = "wifi-off";
inline constexpr std::string_view kBluetoothOff = "bluetooth-off";
inline constexpr std::string_view kInternetOff = "internet-off";
inline constexpr std::string_view kPeerAway = "peer-away";
inline constexpr std::string_view kPeerPaused = "peer-paused";
inline constexpr std::string_view kRadioStuck = "radio-stuck";
inline constexpr std::string_view kUnrecognised = "unrecognised";
// Who paused rather than which radio: no catalogue row of their own.
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kEndQuickShare = "end-quick-share";
}  // namespace blocked_reason

// Why a "cancel" ends a session: the user's cancel and the end of a quick
// share take the two texts above; a sender whose send failed on its own side
// (its file changed, a read failed) says so, and its receiver ends the
// receive as failed rather than cancelled.
namespace cancel_reason {
inline constexpr std::string_view kSenderFailed = "sender-failed";
}  // namespace cancel_reason

// True for the seven reasons that have a row in the error catalogue.
bool blocked_reason_has_row(std::string_view reason);
// The catalogue key a reason is shown with: "blocked_reason::<reason>" for a
// reason with a row, else the "unrecognised" row's key.
std::string blocked_reason_catalogue_key(std::string_view reason);

}  // namespace qv::sessions
