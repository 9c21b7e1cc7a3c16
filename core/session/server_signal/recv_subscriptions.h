// The devices this session receives from through the signalling server
// beyond its own: a device is reachable over the relay only once this side
// keeps a relay link to it (relay_lanes.h). Friends' devices are subscribed by
// the friend receive sweep, an accepted offer's sender device so that the
// post-accept send can arrive; a new connection starts with none and
// subscribes again (core_set_signal_server).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/wires/server_signal/signal_client.h"

namespace qv::session {

class CoreSession;

// Adds each of `devices`, in order, to the subscribed receive devices; one
// not there before gets its relay link over `client` (with its server receive
// listener among the signal listeners). Ids already subscribed are skipped,
// so a device is subscribed at most once per connection. Takes "subscribed
// recv devices lock", then "signal listeners lock". Never fails.
void subscribe_recv_devices(CoreSession& session, const std::shared_ptr<wires::SignalClient>& client,
                            const std::vector<std::string>& devices);

// Subscribes the live client to the sender device recorded for `offer_id`;
// nothing without a recorded sender or a live client.
void arm_offer_sender_subscription(CoreSession& session, std::string_view offer_id);

// For every accepted answer whose sending account is known and had an offer
// accepted within the accepted-offer window, arms its sender's subscription:
// a new connection must still receive the sends those accepts let in.
void rearm_answered_offer_subscriptions(CoreSession& session);

}  // namespace qv::session
