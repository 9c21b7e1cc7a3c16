// Which control verbs a BLE wire may carry given who proved it: a wire a
// friend's dial authenticated is the friend's, and the verbs that only this
// account's own devices exchange (roster, profile, clipboard, seed epoch,
// rotation) are refused on it, in the clear or sealed.
#pragma once

#include <string_view>

#include "core/domain/error.h"

namespace qv::ble {

class BleLink;

// True for the verbs only devices of one account exchange.
bool is_same_account_verb(std::string_view kind);

// VerificationFailed "{kind} is a same-account verb and this wire was
// authenticated by a pinned friend", with its warning, when the conn's
// authenticated entry names a friend and `kind` is a same-account verb.
Status check_control_verb_scope(const BleLink& link, std::string_view conn_id, std::string_view kind);

}  // namespace qv::ble
