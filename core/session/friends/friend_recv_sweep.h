// The friend receive sweep: a friend's devices reach this one through the
// signalling server only once this side subscribed to them. Friends whose
// devices are cached (warm) are subscribed at once, on the caller's thread;
// the others (cold) get their keys and devices fetched by one task on the
// core runtime, which subscribes them and then re-reads the warm friends'
// keys. Nothing is reported to the caller: a friend whose fetch fails waits
// for the next sweep.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/wires/server_signal/signal_client.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// Sweeps `accounts` in order over `client`. The task, when one is started,
// holds the core weakly and joins the signal listeners, so closing the
// signalling client ends it.
void friend_recv_sweep(session::CoreSession& core, const std::shared_ptr<wires::SignalClient>& client,
                       const std::vector<std::string>& accounts);

// Makes the sweep the one every signalling connect runs over the friends.
void install_friend_recv_sweep(session::CoreSession& core);

}  // namespace qv::friends
