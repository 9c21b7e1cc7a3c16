// Account invites in the core session. The inviting side picks a row of the
// device list, parks the invite under the row's BLE address and dials it; the
// dialed link carries the invite, and an invited device that accepts joins
// the armed BLE offer. The invited side checks whether it may show the
// invite at all, asks a device that already has an account for the
// inviter's pairing proof, prompts its registered listener and waits for the
// user's answer (at most the invite response bound).
//
// The commands block at most on the key store and the disk: call from a
// plain thread. Conversations run as tasks on the core runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/services/enroll/enroll_listener.h"
#include "core/transports/ble/ble_link_ports.h"

namespace qv::session {

class CoreSession;

// Starts an invite of the device whose device-list row has `device_key`
// into this account, over the armed BLE offer; its outcome reaches the
// offer's listener. InvalidArgument "no armed enrollment offer; call
// start_enrollment_offer_ble first", "no unified device with key {}",
// "invite target not dialable: the target has no Bluetooth handle; a
// LAN-only invite is not supported"; Transport "too many pending BLE
// invites (cap 8)"; the dial's refusal.
Status invite_device_to_account(CoreSession& core, std::string_view device_key);

// The 32-byte key of this device's nearby pairing with `device_id`, with the
// record's peer name and device type; none for this device's own id or
// without a pairing record.
struct InvitePairing {
  crypto::SecretBytes pairing_key;
  std::string peer_name;
  std::string peer_device_type;
};
std::optional<InvitePairing> pairing_key_of(CoreSession& core, std::string_view device_id);

// Invites sent to this device are reported to `listener` (none: they are
// declined on the wire).
void register_enrollment_invite_listener(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener);

// The user's answer to the pending invite: 1 accept, 2 accept replacing the
// account, 3 decline. InvalidArgument "no pending invite for enroll_id".
Status decide_enroll_invite(CoreSession& core, std::string_view enroll_id, std::uint8_t decision);
// AccountExists (nothing recorded) on a device with an account; else decision 1.
Status accept_enrollment_invite(CoreSession& core, std::string_view enroll_id);

// What accepting the pending invite would mean: {"replaces_account",
// "current_handle", "is_last_device"}, or none for an id not pending.
struct EnrollInviteInfo {
  bool replaces_account = false;
  std::string current_handle;
  bool is_last_device = false;
};
std::optional<EnrollInviteInfo> enrollment_invite_info(CoreSession& core, std::string_view enroll_id);
std::string enroll_invite_info_json(const EnrollInviteInfo& info);

// Leaving the account: the invites parked for a dial are dropped (their
// offer's listener hears Cancelled) and the invite this device shows is
// declined on the wire.
void clear_enrollment_invites(CoreSession& core);

// The parked invites' side of the session's BLE link.
std::shared_ptr<ble::InviteLinkReceiver> make_invite_link_receiver(CoreSession& core);

// Serves an inbound BLE link whose first line is an enroll-invite (the
// invited side); runs inside the caller's task.
boost::asio::awaitable<void> serve_enroll_invite_link(std::weak_ptr<CoreSession> core, ble::LinkHandoff link);

}  // namespace qv::session
