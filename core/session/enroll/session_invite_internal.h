// What the two ends of an account invite in the core session share: the
// inviting side's link receiver hands the invited side the link-enroll lanes
// a peer opens, and leaving the account withdraws the invite shown.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::session {

class CoreSession;

// A link-enroll lane a paired peer opened on a control link already up,
// with its first line: served when that line is an enroll-invite, else
// dropped.
void take_invite_lane(std::weak_ptr<CoreSession> core, std::string_view conn_id, std::string_view device_id,
                      const std::array<std::uint8_t, 16>& lane, std::string line);

// The invite this device shows, if any, is declined on the wire and no
// command can answer it any more.
void withdraw_shown_invite(CoreSession& core);

}  // namespace qv::session
