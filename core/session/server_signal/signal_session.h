// The core session's side of the signalling client: the one client the
// session holds, how it is started (at once when the server is set, on demand
// when a service needs the server), when it counts as live, how it is closed,
// and the same-account online set that presence reports fill.
//
// The URL itself lives in the session's "signal url lock" slot
// (CoreSession::signal_url_slot); disconnecting never touches it.
//
// Every operation is thread-safe. core_set_signal_server and
// signal_client_or_connect block their caller while the connect runs on the
// session runtime: call them from plain threads, never from a runtime task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/runtime/join_handle.h"
#include "core/platform/watch.h"
#include "core/wires/server_signal/relay_credential_slot.h"
#include "core/wires/server_signal/signal_client.h"

namespace qv::session {

class CoreSession;

// One on-demand open in progress, shared by the thread that opens and every
// caller waiting for it: `done` turns true once the open has ended.
struct AnchorDialGate {
  platform::Watch<bool> done{false};
};

struct SignalSessionState {
  SignalSessionState() = default;
  // Stops the client and aborts the listeners still running.
  ~SignalSessionState();
  SignalSessionState(const SignalSessionState&) = delete;
  SignalSessionState& operator=(const SignalSessionState&) = delete;

  // Stops the client and aborts the listeners; the session's drop runs it
  // while the runtime their tasks run on still stands. Gives the stopped
  // client back, for that drop to wait for its task's end.
  std::shared_ptr<wires::SignalClient> stop_all();

  NamedMutex<std::shared_ptr<wires::SignalClient>> client{"signal client lock"};
  // Serialises on-demand connects; held across the whole connect.
  std::mutex connect_guard;
  NamedMutex<std::vector<JoinHandle>> listeners{"signal listeners lock"};
  NamedMutex<std::set<std::string>> subscribed_recv_devices{"subscribed recv devices lock"};
  // Absent until the first presence report after a connect.
  NamedMutex<std::optional<std::set<std::string>>> same_account_online{"same-account online lock"};
  NamedMutex<std::uint64_t> last_ws_activity{"ws activity lock"};
  // Armed by an on-demand connect; closes an idle background connection.
  NamedMutex<JoinHandle> idle_watchdog{"idle watchdog lock"};
  // Armed by presence off while a peer transfer is in flight; closes the
  // connection once none is.
  NamedMutex<JoinHandle> presence_off_release{"presence off release lock"};
  // The on-demand open in progress, if any.
  NamedMutex<std::shared_ptr<AnchorDialGate>> anchor_dial{"anchor ws dial lock"};
  std::atomic<std::uint32_t> friend_removed_push_budget{0};
  // What every client this session connects is made with; the clock left
  // null takes the session's own when it is a WaitClock, else the system's.
  NamedMutex<wires::SignalClientOptions> client_options{"signal client options lock"};
  // Where the frame-event consumer hands every event other than
  // device_presence (the friend, offer and presence services); empty: dropped.
  using FrameEventHook = std::function<void(CoreSession&, const wires::SignalFrameEvent&)>;
  NamedMutex<FrameEventHook> frame_event_hook{"signal frame hook lock"};
  // What a connect runs over the synced friends (their account ids) to
  // subscribe to their devices (recv_subscriptions.h); empty: no friend's
  // device is subscribed.
  using FriendRecvSweep = std::function<void(CoreSession&, const std::shared_ptr<wires::SignalClient>&,
                                             const std::vector<std::string>& friend_accounts)>;
  NamedMutex<FriendRecvSweep> friend_recv_sweep{"friend recv sweep hook lock"};
  // The client that mints and releases this device's per-transfer relay
  // credentials, with the runtime it runs on; empty without a usable server
  // URL or a device key. Refilled only by server_api_credentials below.
  wires::RelayCredentialSlot relay_credentials;
};

// Connects to `url` under this device's key, replacing any client. On
// success it stores the URL, installs the client with the session's offer
// notification (the presence kick: an offer or mailbox notice from the server
// makes the heartbeat beat at once), the relay links to every own device, the
// synced friends' presence subscription, the frame-event consumer, the friend
// receive sweep and the accepted offers' sender subscriptions, and rebuilds
// the relay credential slot. NoAccount without a device key; a connect error
// comes back unchanged, leaving no client and the previous URL.
Status core_set_signal_server(CoreSession& session, std::string url);

// Rebuilds the session's relay credential slot (SignalSessionState::
// relay_credentials) from the stored URL, this device's key and its current
// account, replacing what was there; without a URL, or without a device key,
// the slot is emptied. Runs after a set of the signalling server has connected
// and stored the URL, after the device registers on the server, and after the
// account link changes. Never fails. Blocks briefly on the key store: call it
// from a plain thread.
void server_api_credentials(CoreSession& session);

// Ok when a live client exists afterwards: the live one, or one connected now
// from the stored URL, which also arms the idle watchdog when none runs.
// Concurrent callers connect once. InvalidArgument "no signal server
// configured" without a URL.
Status signal_client_or_connect(CoreSession& session);

// The client when present and registered.
std::shared_ptr<wires::SignalClient> live_signal_client(CoreSession& session);

void mark_ws_activity(CoreSession& session);

// Stops and drops the client, aborts every listener, forgets the subscribed
// receive devices, turns every device row's server leg off ("registration
// dropped"), empties the TURN credential cache and the same-account online
// set. The URL stays. Never fails.
void disconnect_signal_server(CoreSession& session);

// Presence off: disconnect_signal_server at once when no peer transfer is in
// flight. Otherwise the connection stays, since the relayed lines of those
// transfers run over it: a wait looks every idle_check_interval on the
// session's clock and disconnects once the peer-transfer table is empty,
// ending without a disconnect when presence is back on by then or the session
// goes. A call while that wait runs replaces it. Never fails; never blocks.
void disconnect_signal_server_after_transfers(CoreSession& session);

// True while the session's peer-transfer table holds a row.
bool peer_transfer_in_flight(CoreSession& session);

// The account's online devices as the server reported them. More than the
// roster's ceiling (SignalTimings::presence_ids_max) ids: ignored with a warning.
void on_device_presence_frame(CoreSession& session, const std::vector<std::string>& ids);

// The live client, after opening one on demand on a thread of its own
// ("qv-anchor-ws") when none is live and a URL is stored; a call while an open
// is in progress joins it. Waits at most on_demand_connect_wait on the
// session's clock (the open goes on in the background past it), and no longer
// than until the session's close; null when no client became live. Blocks on
// the session runtime: null at once on a runtime worker.
std::shared_ptr<wires::SignalClient> open_anchor_ws_on_demand(const std::shared_ptr<CoreSession>& session);

// Looks every idle_check_interval; once idle_close_after has passed since the
// last mark_ws_activity while the app is not in the foreground, disconnects
// and ends, unless a peer transfer is in flight. Ends when the session goes.
boost::asio::awaitable<void> ws_idle_watchdog(std::weak_ptr<CoreSession> weak);

// The same-account online set (absent before the first report after a connect).
std::optional<std::set<std::string>> same_account_online(CoreSession& session);

}  // namespace qv::session
