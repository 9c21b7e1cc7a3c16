// The nearby friend ask inside the core session: the ask service is made with
// the session's pair-state services, over the session's pairing records, BLE
// link, contact store and account server. A "friend-ask" line from a paired
// peer's proven link reaches it through on_friend_ask_line; the front end's
// ask and answer go through ask_nearby_friend and answer_nearby_friend, and
// it hears the outcomes through the listener it registers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/services/pair_state/friend_ask.h"
#include "core/wires/control/control_message.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// The session's ask service over `engine` (called once, as the pair-state
// services are made; the service holds the session weakly). Incoming asks
// run on the blocking pool; a delivered ask's expiry waits on the session's
// clock as a task of the session, so a closed session reports nothing.
std::shared_ptr<pair_state::FriendAskService> make_session_friend_ask(
    session::CoreSession& core, std::shared_ptr<pair_state::PairStateEngine> engine);

// The service, or the pair-state services' error (no nearby identity).
Result<std::shared_ptr<pair_state::FriendAskService>> session_friend_ask(session::CoreSession& core);

// Replaces the listener that hears asks and answers (null: none).
Status set_nearby_friend_listener(session::CoreSession& core, std::shared_ptr<pair_state::NearbyFriendListener> listener);

// The front end's ask to a paired device, and its answer to one's ask. Both
// block on the server and the radio: call from a plain thread.
Status ask_nearby_friend(session::CoreSession& core, const std::string& device_id);
Status answer_nearby_friend(session::CoreSession& core, const std::string& device_id, bool accept);

// A "friend-ask" line the BLE link read from `peer` on a conn that proved
// the peer's pairing key. Returns at once.
void on_friend_ask_line(session::CoreSession& core, std::string_view peer, wires::FriendAsk ask);

}  // namespace qv::friends
