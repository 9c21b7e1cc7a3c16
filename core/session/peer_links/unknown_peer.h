// Why a peer's gate refused a transfer conversation ("unknown-peer"), and
// the error each reason becomes for the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::session {

enum class UnknownPeerReason : std::uint8_t {
  SameAccountLostState = 0,
  FriendLostState = 1,
  RunningTransferLostState = 2,
  NeverPaired = 3,
  PairingInvalid = 4,
};

// The reason's display text, `device_id` filled in where the text names it.
std::string unknown_peer_text(UnknownPeerReason reason, std::string_view device_id);

// Transport with the text for the three lost-state reasons (a retry heals
// them), UnknownDevice carrying the device id itself for a device never
// paired, Protocol with the text for a pairing no longer valid.
QvError convert_path_outcome(UnknownPeerReason reason, std::string_view device_id);

// A link-opener the fresh BLE link refuses: logged (info, "qv::wire::ble",
// "link-opener refused" with conn, peer and why); nothing is sent back.
void link_opener_refusal(std::string_view conn_id, std::string_view peer_device_id, std::string_view why);

}  // namespace qv::session
