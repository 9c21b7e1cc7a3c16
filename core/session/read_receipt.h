// The sending side of a read receipt: a peer tells this device that the
// person on its side has looked at a transfer this device sent it.
#pragma once

#include <string_view>

namespace qv::session {

class CoreSession;

// Transfer ids longer than this are refused before any lookup.
inline constexpr std::size_t kReadReceiptIdCap = 64;

// Sets seen_at of the send record `transfer_id` once, when the line that
// carried the receipt was authenticated as the device the send went to, then
// writes and notifies like every history change. Refusals and a failed write
// are logged (target "qv::svc::transfer_history"); nothing is answered to the
// peer. Blocks on the disk: call from a plain thread or the blocking pool.
void apply_read_receipt(CoreSession& core, std::string_view transfer_id, std::string_view authenticated_peer);

}  // namespace qv::session
