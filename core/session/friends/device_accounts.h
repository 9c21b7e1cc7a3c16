// Which account a device belongs to, as the trust decisions ask it: this
// account's own siblings through the roster, a friend's devices through the
// friend device ids, any other device through a proven binding; the tier a
// device holds here; and the foreign device keys discovery may meet.
//
// Each reads one store under its lock and copies what it answers; none holds
// two locks. Reads the roster from the disk: call off the runtime workers
// where that matters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/wires/control/peer_tier.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// Another device of this account's roster, not revoked, not this device.
bool is_sibling_device(session::CoreSession& core, std::string_view device_id);

// The account a key proof tied the device to.
std::optional<std::string> proven_account_of_device(session::CoreSession& core, std::string_view device_id);
// The proven devices of `account`, in the proven map's order.
std::vector<std::string> proven_devices_of_account(session::CoreSession& core, std::string_view account);

// The current account for a sibling; else the first friend whose device list
// holds the device, else its proven account. Nothing for an empty id or when
// the account found is blocked here.
std::optional<std::string> friend_account_of_device(session::CoreSession& core, std::string_view device_id);
// The friend (level Friend, not this account) the device belongs to.
std::optional<std::string> friend_contact_of_device(session::CoreSession& core, std::string_view device_id);

// Paired first, then same-account, then a friend's device; none otherwise.
std::optional<wires::PeerTier> device_peer_tier(session::CoreSession& core, std::string_view device_id);

// (device id, key) of every stored device of each friend that is not
// blocked, then of every proven device with a key whose account is neither
// this one nor blocked. Duplicates are kept.
std::vector<std::pair<std::string, crypto::ByteArray<32>>> known_device_keys(session::CoreSession& core);

}  // namespace qv::friends
