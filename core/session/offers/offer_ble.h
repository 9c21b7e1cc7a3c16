// Offers and answers over BLE: a device with a live, authenticated BLE link
// to a device of the recipient account (or one it can raise within the
// push's budget) writes the transfer-offer line to it sealed for that device,
// and the answering device writes its transfer-offer-respond line back the
// same way. This lane needs no network. While the push runs, the offer's
// pending send carries a lane hold so that the server's
// "receiver_unreachable" does not end the offer before BLE had its chance.
//
// The push runs on a plain thread holding the session weakly; the lines that
// come in run on the core's blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/wires/control/control_message.h"

namespace qv::session {

class CoreSession;

// Writes one control line to the device over its live, authenticated BLE
// link, sealed for it. True only when the write went through. Blocks: call
// it from a plain thread.
bool send_offer_over_ble(CoreSession& core, std::string_view device_id, const wires::ControlMessage& line);

// The answer line of every lane: "accepted" or "declined", with reason
// "transfer" for a decline.
wires::TransferOfferRespond offer_respond_message(std::string_view offer_id, std::string_view status);

// The devices an offer to `to_account` is pushed to: this account's other
// devices on the roster, or the devices known for a friend; none for any
// other account.
std::vector<std::string> resolve_offer_push_devices(CoreSession& core, std::string_view to_account);

// Sets the offer's lane hold to now plus `seconds` on the core's monotonic
// clock; nothing when the offer has no pending send.
void set_lane_hold(CoreSession& core, std::string_view offer_id, std::int64_t seconds);

// Starts the BLE lane of a new offer: nothing without push devices;
// otherwise the offer is held 20 s and a thread tries each device, those
// with a live link first, dialing the ones it may dial within one 20 s
// budget on the core's clock. Reaching one device holds the offer 30 s;
// reaching none clears the hold.
void start_offer_ble_push(CoreSession& core, const std::string& to_account, const std::string& offer_id,
                          const crypto::Bytes& sealed, std::uint64_t total_size);

// A sealed offer or answer line the BLE link read from `device_id` on a conn
// it authenticated (`cert_link`: by certificates, so a device of this
// account unless `friend_account` names the friend whose dial proved it).
// Returns at once; the handlers run on the blocking pool.
void on_ble_offer_line(const std::weak_ptr<CoreSession>& core, std::string_view device_id, bool cert_link,
                       std::optional<std::string> friend_account, wires::ControlMessage line);

}  // namespace qv::session
