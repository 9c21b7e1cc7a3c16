// Relayed lanes: the mux link over the signalling relay to one peer device,
// and the listener that serves every lane the peer opens on it. The peer
// opens one lane per transfer session; its first line says which session it
// starts: a `session-hello` (a same-account or friend session) or
// `candidates` (a nearby receive). Who the peer is, is proven by the session
// on the lane (its keys), never by the server's word in `deliver.from`.
//
// Every event logs at debug level under qv::wire::server_signal with `peer`,
// the first 8 characters of the peer's device id, and `err` where an error is
// involved.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/runtime/join_handle.h"
#include "core/ports/transports/control_transport.h"
#include "core/wires/mux/mux_link.h"
#include "core/wires/server_signal/signal_client.h"

namespace qv::session {

class CoreSession;

// The relay link to `peer` over `client`: the one still alive, else a new one
// (a fresh subscription replacing an older one, a mux link over it) whose
// server receive listener is spawned on the session runtime and appended to
// `listeners`. The caller holds "signal listeners lock" and passes its list;
// this takes "signal links lock", then "signal peers lock". Never fails.
std::shared_ptr<mux::MuxLink> relay_link_for_device(CoreSession& session, const std::shared_ptr<wires::SignalClient>& client,
                                                    const std::string& peer, std::vector<JoinHandle>& listeners);

// The server anchor rung's control line to `peer`: the relay link wrapped as
// an anchor, with this device's seal-salt advert sent as its first line.
// Blocks until that send ends: call it from a plain thread. The send's error
// drops the anchor (the link and its listener stay).
Result<std::shared_ptr<ports::ControlTransport>> open_server_anchor(CoreSession& session,
                                                                    const std::shared_ptr<wires::SignalClient>& client,
                                                                    const std::string& peer);

// Serves the link's peer-opened lanes, each in a task of its own, until the
// link ends, its relay subscription closes, or the session is gone when a
// lane arrives; lines on the link's own lane are discarded. Ending (or being
// aborted) aborts the lane tasks still running.
boost::asio::awaitable<void> server_recv_listener(std::weak_ptr<CoreSession> weak, std::shared_ptr<mux::MuxLink> link,
                                                  std::string peer);

// One peer-opened lane: its first line goes to the session it starts
// (`session-hello`: the same-account accept; `candidates`: the nearby
// receive driver), to its end; any other first line is dropped.
boost::asio::awaitable<void> serve_relay_lane(std::shared_ptr<CoreSession> session, std::string peer,
                                              std::shared_ptr<ports::ControlTransport> lane);

}  // namespace qv::session
