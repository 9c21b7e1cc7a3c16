// The friend offer gate over the session: the sender's contact, the last
// friend reconcile and the transfers accepted here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/services/friends/friend_offer_gate.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// When the transfer of this accept key (offer_accept_key) was accepted here,
// in ms since the epoch; nullopt when it was not. The offer answers keep that
// map under their own lock; the gate never holds "contact store lock" while
// it asks.
using AcceptedTransferLookup = std::function<std::optional<std::uint64_t>(std::string_view accept_key)>;

// Without an account or an evaluation asked for: applied echoes `evaluate`,
// every other flag false. Does no input or output.
FriendOfferGate friend_offer_gate(session::CoreSession& core, std::optional<std::string_view> account, bool evaluate,
                                  std::optional<std::string_view> transfer_id, const AcceptedTransferLookup& accepted_at);

}  // namespace qv::friends
