// Adding a device over BLE: the offer a joiner reaches over a link (the live
// LAN offer itself when one is live), the inviter's side of a link whose
// first line is an enrollment line, and the joiner that dials the device it
// names and, without a QR, asks the offer over the link first.
//
// The operations block at most on the key store and the disk: call from a
// plain thread. Exchanges run as tasks on the core runtime and report to the
// listener given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/enroll/enroll_listener.h"
#include "core/transports/ble/ble_link_ports.h"

namespace qv::ble {
struct SessionBleLinkOptions;
}

namespace qv::session {

class CoreSession;

// Arms the offer a joiner over BLE reaches and returns its add-device URL:
// the live LAN offer's when one is live, else a new offer's (address
// 0.0.0.0:0) reporting to `listener`. The account context's errors.
Result<std::string> start_enrollment_offer_ble(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener);
// Empties the BLE offer's slot.
void clear_ble_enroll_offer(CoreSession& core);
// InvalidArgument "no active BLE enrollment offer", "enroll_id does not
// match BLE offer" (byte for byte against the lower-case id), "SAS must be 6
// words".
Status approve_enrollment_joiner_ble(CoreSession& core, std::string_view enroll_id_hex,
                                     std::vector<std::string> words);

// Dials the device `target` names (its key or device id in the device list)
// and joins its offer over the link; with `qr_uri`, the offer of that URL.
// The enroll id in hex for a QR, else empty. AccountExists; "enroll QR: {}";
// Transport "too many pending BLE enrollments (cap 8)"; InvalidArgument "no
// BLE address is known for that device"; the dial's refusal.
Result<std::string> begin_enrollment_over_ble(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener,
                                              std::string_view target, std::optional<std::string_view> qr_uri);

// What the session's BLE link hands enrollment links to.
std::shared_ptr<ble::EnrollLinkReceiver> make_enroll_link_receiver(CoreSession& core);

}  // namespace qv::session
