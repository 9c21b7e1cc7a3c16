// The checks a decoded control message passes before the decoder hands it
// out: the forms of ids and tokens, and byte caps on texts and lists. Each
// failure is Protocol with a text naming the message's tag and the field;
// the first failing check wins, in the order the fields are declared. Kinds
// without an overload here pass unchecked (the session or service that reads
// them judges their ids). Pure; any thread.
#pragma once

#include <cstddef>

#include "core/domain/error.h"
#include "core/wires/control/control_message.h"

namespace qv::wires {

// Caps, in UTF-8 bytes of the decoded text unless named otherwise.
inline constexpr std::size_t kShortWordCap = 46;  // reasons, stages, lanes, lane states
inline constexpr std::size_t kProfileFieldsCap = 1032;
inline constexpr std::size_t kProfileKeyCap = 256;
inline constexpr std::size_t kProfileValueCap = 4096;
inline constexpr std::size_t kSdpCap = 65536;
inline constexpr std::size_t kIceCandidateCap = 4096;
inline constexpr std::size_t kRotationRecordsCap = 16;
inline constexpr std::size_t kRotationSealedCap = 256;
inline constexpr std::size_t kRotationEnvHexCap = 4096;  // hex characters
inline constexpr std::size_t kSsidCap = 32;
inline constexpr std::size_t kPskCap = 63;
inline constexpr std::size_t kFriendHandleCap = 64;
inline constexpr std::size_t kFriendProofCap = 2048;
inline constexpr std::size_t kFriendReasonCap = 64;
inline constexpr std::size_t kLinkEnrollLineCap = 48128;

Status validate_control_message(const Paused& m);
Status validate_control_message(const Resumed& m);
Status validate_control_message(const ProfileSync& m);
Status validate_control_message(const WebrtcOffer& m);
Status validate_control_message(const WebrtcAnswer& m);
Status validate_control_message(const WebrtcIce& m);
Status validate_control_message(const TransferOfferRespond& m);
Status validate_control_message(const PeerWifiCaps& m);
Status validate_control_message(const LinkState& m);
Status validate_control_message(const SeedEpoch& m);
Status validate_control_message(const AccountRotate& m);
Status validate_control_message(const PeerWifiCreds& m);
Status validate_control_message(const PeerWifiForming& m);
Status validate_control_message(const PeerWifiEnableRequest& m);
Status validate_control_message(const PeerWifiEnableResponse& m);
Status validate_control_message(const FriendDial& m);
Status validate_control_message(const PathSwitch& m);
Status validate_control_message(const PathHold& m);
Status validate_control_message(const FriendAsk& m);
Status validate_control_message(const LinkEnroll& m);

// The capability record's checks, wherever it stands (peer-wifi-caps, and the
// caps of link-state and path-switch); its texts always name "peer-wifi-caps".
Status validate_peer_wifi_caps(const PeerWifiCapsAdv& caps);

}  // namespace qv::wires
