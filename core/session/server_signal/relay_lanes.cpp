/*
 * Carries transfer sessions over the signalling relay, one mux link for each peer device and one
 * lane for each session. Opening a link also spawns its listener, which waits for lanes and hands
 * each to a task that picks the driver by the lane's first line. The sending side takes the same
 * link and wraps it as an anchor. Long-running waits hold the session weakly or let go of it
 * first, so that neither an idle link nor a running transfer keeps it open.
 */
#include "core/session/server_signal/relay_lanes.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/nearby/receive/nearby_recv_driver.h"
#include "core/services/nearby/receive/same_account_accept.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/server_signal/signal_session.h"
#include "core/wires/mux/mux_anchor.h"
#include "core/wires/server_signal/relay_transport.h"
#include "core/wires/server_signal/server_signal_names.h"

namespace qv::session {

namespace detail_relay_lanes {

// An id shorter than 8 characters comes back whole.
std::string short_peer(const std::string& peer) { return peer.substr(0, 8); }

// True once this coroutine itself has been asked to stop, which tells an abort apart from an error
// on the link.
bool cancelled_here(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The link's own lane carries no session: its lines are discarded. A carrier
// error that does not end the link (a line that does not decode, the peer
// offline) is logged and the lane read on; the link's end ends the drain.
boost::asio::awaitable<void> drain_relay_link_lane(std::shared_ptr<mux::MuxLink> link, std::string peer) {
  for (;;) {
    auto line = co_await link->link_lane()->recv();
    if (line) continue;
    // The link's end and a cancelled read are final, and so is this task's own cancellation,
    // checked next. Reading on after any of them would loop on an error that does not go away.
    if (mux::mux_link_end_reason(*link) || line.error().kind == ErrorKind::Cancelled) co_return;
    if (cancelled_here(co_await boost::asio::this_coro::cancellation_state)) co_return;
    log::debug(wires::kServerSignalLogTarget, "server recv listener: non-terminal relay error, still listening",
               {{"err", format_qv_error(line.error())}, {"peer", short_peer(peer)}});
  }
}

}  // namespace detail_relay_lanes

using namespace detail_relay_lanes;

// The map holds links weakly, so an entry may be present yet dead; `lock` decides whether it can
// be reused. A live link returns early with `opened` still false, and no second listener is
// started for it.
std::shared_ptr<mux::MuxLink> relay_link_for_device(CoreSession& session, const std::shared_ptr<wires::SignalClient>& client,
                                                    const std::string& peer, std::vector<JoinHandle>& listeners) {
  std::shared_ptr<mux::MuxLink> link;
  bool opened = false;
  client->relay_links().with([&](wires::SignalClient::RelayLinks& links) {
    if (auto it = links.find(peer); it != links.end()) link = it->second.lock();
    if (link) return;
    // Dead entries of all peers are cleared here, so the map does not grow with peers long gone.
    std::erase_if(links, [](const auto& entry) { return entry.second.expired(); });
    auto carrier = std::make_shared<wires::RelayTransport>(client, peer);
    link = mux::open_mux_link(session.runtime()->executor(), std::move(carrier));
    // The map's copy does not keep the link alive; the local pointer does, and then the listener
    // and the caller.
    links[peer] = link;
    opened = true;
  });
  // Spawned after the links callback has returned, and only by the call that opened the link, so
  // each link gets one listener.
  if (opened) listeners.push_back(session.runtime()->spawn(server_recv_listener(session.weak_from_this(), link, peer)));
  return link;
}

Result<std::shared_ptr<ports::ControlTransport>> open_server_anchor(CoreSession& session,
                                                                    const std::shared_ptr<wires::SignalClient>& client,
                                                                    const std::string& peer) {
  // `block_on` below holds its thread until the send ends. On a worker, that could stall the very
  // runtime the send needs to finish.
  if (SafeRuntime::on_runtime_worker()) return fail(ErrorKind::Internal, "open_server_anchor called on a runtime worker");
  // The host is reached through a shared pointer, which can no longer be had once the session is
  // being destroyed.
  auto self = session.weak_from_this().lock();
  if (!self) return fail(ErrorKind::Internal, "core is closed");
  auto advert = nearby::core_nearby_host(self)->seal_salt_advert_for_peer(peer);
  // The listeners lock covers only finding or opening the link and is free again before the
  // blocking send.
  auto link = session.signal_state().listeners.with(
      [&](std::vector<JoinHandle>& listeners) { return relay_link_for_device(session, client, peer, listeners); });
  auto anchor = std::make_shared<mux::MuxAnchor>(std::move(link));
  // Without an advert the anchor is returned with nothing sent on it.
  if (advert) {
    if (auto sent = session.runtime()->block_on(anchor->send(std::move(*advert))); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
  }
  return std::shared_ptr<ports::ControlTransport>(std::move(anchor));
}

// The session is locked only for short stretches and never across the wait for a lane. Its signal
// state holds this task's handle, so a strong pointer kept here would have the session held open
// by its own listener.
boost::asio::awaitable<void> server_recv_listener(std::weak_ptr<CoreSession> weak, std::shared_ptr<mux::MuxLink> link,
                                                  std::string peer) {
  // Dropped when the listener ends, which aborts the lane tasks still running.
  TaskList lanes;
  {
    auto session = weak.lock();
    if (!session) co_return;
    // The link's own lane is drained by a separate task, so its lines and errors do not hold up
    // the wait for new lanes.
    lanes.add(session->runtime()->spawn(drain_relay_link_lane(link, peer)));
  }
  for (;;) {
    auto lane = co_await mux::mux_link_wait(*link);
    // A null lane means no more will come. An abort ends quietly; otherwise the log gives the
    // link's end reason when there is one.
    if (!lane) {
      if (cancelled_here(co_await boost::asio::this_coro::cancellation_state)) co_return;
      if (auto why = mux::mux_link_end_reason(*link)) {
        log::debug(wires::kServerSignalLogTarget, "server recv listener exiting: the relay demux wire closed",
                   {{"err", format_qv_error(*why)}, {"peer", short_peer(peer)}});
      } else {
        log::debug(wires::kServerSignalLogTarget, "server recv listener exiting: the relay demux wire closed",
                   {{"peer", short_peer(peer)}});
      }
      co_return;
    }
    // Locked afresh for every lane and released at the end of the pass, before the next wait.
    auto session = weak.lock();
    if (!session) co_return;
    lanes.add(session->runtime()->spawn(serve_relay_lane(session, peer, std::move(lane))));
  }
}

// Reads one line, chooses the driver from it and then runs that driver to its end. The session is
// held strongly while the first line is awaited and until the host and admission have been taken
// from it.
boost::asio::awaitable<void> serve_relay_lane(std::shared_ptr<CoreSession> session, std::string peer,
                                              std::shared_ptr<ports::ControlTransport> lane) {
  auto first = co_await lane->recv();
  if (!first) {
    log::debug(wires::kServerSignalLogTarget, "relay lane closed before its first line",
               {{"err", format_qv_error(first.error())}, {"peer", short_peer(peer)}});
    co_return;
  }
  // Both pointers look into `first`, so it has to stay in place until the chosen branch has taken
  // what it needs. At most one of them is set.
  auto* hello = std::get_if<wires::SessionHello>(&*first);
  auto* candidates = std::get_if<wires::Candidates>(&*first);
  if (!hello && !candidates) {
    log::debug(wires::kServerSignalLogTarget, "relay lane opened by a line that starts no session: dropped",
               {{"kind", wires::control_message_type_name(*first)}, {"peer", short_peer(peer)}});
    co_return;
  }
  // The drivers hold the core weakly through its host; the lane's session is
  // not kept open by a transfer still running on it.
  auto host = nearby::core_nearby_host(session);
  // Has to come before the reset below, which empties the pointer it reads through.
  auto receiver = sessions::running_admission(*session);
  session.reset();
  Status outcome;
  if (hello) {
    nearby::SameAccountAcceptContext ctx{std::move(host), std::move(receiver), {}};
    outcome = co_await nearby::accept_same_account_session(std::move(*hello), std::move(ctx), std::move(lane), peer,
                                                           nearby::AnchorRung::Server);
  } else {
    nearby::NearbyRecvInputs in;
    in.session_id = candidates->session_id;
    // Read before `host` is moved on the next line; after the move the pointer would be null.
    in.wifi_env = host->peer_wifi_env();
    in.host = std::move(host);
    in.control = std::move(lane);
    in.peer = peer;
    in.anchor = nearby::AnchorRung::Server;
    in.receiver = std::move(receiver);
    outcome = co_await nearby::run_nearby_recv_driver(std::move(in));
  }
  // A failed transfer ends only this lane's task. The link and its listener go on, so the peer can
  // open another lane.
  if (!outcome) {
    log::debug(wires::kServerSignalLogTarget, "server recv listener: this transfer failed, still serving the peer",
               {{"err", format_qv_error(outcome.error())}, {"peer", short_peer(peer)}});
  }
}

}  // namespace qv::session
