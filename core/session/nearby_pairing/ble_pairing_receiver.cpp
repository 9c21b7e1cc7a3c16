/*
 * Runs pairing handshakes over BLE links and hands a proven link back to the link layer as the
 * peer's own. An incoming link enters at `take_pairing_link`, while one we dialed enters at
 * `run_pending_pairing`, which needs a run parked earlier under the same pairing id. Both spawn a
 * coroutine on the session's task list that holds the link weakly while the handshake runs, then
 * either gives the connection up or binds it to the peer, marks it authenticated and calls the
 * paired hook. The trust half answers the link's questions about a peer from pairing state and the
 * account's callbacks.
 */
#include "core/session/nearby_pairing/ble_pairing_receiver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/nearby_pairing/ble_pairing_wire.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/pairing/pairing_line_codec.h"

namespace qv::pairing {
namespace detail_ble_pairing_receiver {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> serve_ble_pairing(std::weak_ptr<NearbyPairing> weak_pairing,
                                               std::weak_ptr<ble::BleLink> weak_link, ble::LinkHandoff handoff,
                                               BlePairingReceiver::PairedLinkHook paired) {
  auto pairing = weak_pairing.lock();
  auto link = weak_link.lock();
  if (!link) co_return;
  // Copied because `handoff` is moved from below, while the id is needed until the end.
  const std::string conn = handoff.conn_id;
  if (!pairing || !handoff.raw) {
    link->teardown_ble_control_wire(conn, true);
    co_return;
  }
  // The first line was already read off the link to choose this receiver, so the wire is given it
  // back; otherwise the handshake would miss its opening message.
  auto wire = ble_pairing_wire(ble_link_line_io(weak_link, handoff.raw), std::move(handoff.first_line));
  const WaitClock& clock = link->clock();
  const auto answer_by = handoff.answer_by_ms;
  // No strong reference is held across the wait, so a slow handshake does not keep the link alive.
  link.reset();
  std::optional<std::string> peer;
  if (answer_by) {
    // A pairing on a reused conn has the consent budget to finish in; one
    // nobody answers must not hold the link for ever.
    auto served = co_await (pairing->serve_pairing_connection(std::move(wire), "ble") || clock.sleep_until(*answer_by));
    // Index 0 means the handshake ended before the deadline, not that it succeeded: its value may
    // still be empty, and then the connection is torn down below just as after a timeout.
    if (served.index() == 0) {
      peer = std::get<0>(std::move(served));
    } else {
      log::warn("qv::wire::ble", "abandoning a pairing handshake on a reused conn: no answer within the consent budget",
                {{"conn", conn.substr(0, 16)}});
    }
  } else {
    peer = co_await pairing->serve_pairing_connection(std::move(wire), "ble");
  }
  link = weak_link.lock();
  if (!link) co_return;
  if (!peer) {
    link->teardown_ble_control_wire(conn, true);
    co_return;
  }
  // The link now belongs to the verified peer and is served as its link.
  link->note_ble_conn_peer(conn, *peer);
  link->note_ble_handle(*peer, conn);
  link->mark_conn_authenticated(conn, *peer);
  link->run_reconnect_burst(conn, *peer);
  link.reset();
  if (paired) paired(conn, *peer);
}

// The pairing over a parked pairing's dialed link; the link is then the
// verified peer's, or our withdrawn central leaves the peer's own alone.
boost::asio::awaitable<void> run_parked(std::weak_ptr<ble::BleLink> weak_link, PairingBleDial::Run run,
                                        ble::DialedLink link, BlePairingReceiver::PairedLinkHook paired) {
  // We dialed this link, so no line has been read from it yet and there is none to replay.
  auto wire = ble_pairing_wire(ble_link_line_io(weak_link, link.raw), std::nullopt);
  auto peer = co_await run(std::move(wire), link.conn_id);
  auto l = weak_link.lock();
  if (!l) co_return;
  if (!peer) {
    l->release_central_link(link.conn_id);
    co_return;
  }
  // Unlike the served side, a dialed link has two names: the peer is noted under `peer_key`, the
  // handle and the authentication under `conn_id`. The upsert keeps `peer_key` as the address for
  // a later redial.
  l->note_ble_conn_peer(link.peer_key, *peer);
  l->note_ble_handle(*peer, link.conn_id);
  l->reconnect_peer_upsert(*peer, link.peer_key);
  l->mark_conn_authenticated(link.conn_id, *peer);
  l->run_reconnect_burst(link.conn_id, *peer);
  l.reset();
  if (paired) paired(link.conn_id, *peer);
}

}  // namespace detail_ble_pairing_receiver

// Must come before the link can answer for this id, or `run_pending_pairing` finds nothing and
// returns false.
void BlePairingReceiver::await_parked(const std::string& pairing_id, ParkedRun run) {
  parked_.with([&](auto& m) { m.insert(pairing_id, std::move(run)); });
}

void BlePairingReceiver::forget_parked(const std::string& pairing_id) {
  (void)take_parked(pairing_id);
}

// Lookup and removal share one lock, so of a landed dial, a failed dial and a forget only the
// first gets the entry, and its callbacks run outside the lock.
std::optional<BlePairingReceiver::ParkedRun> BlePairingReceiver::take_parked(const std::string& pairing_id) {
  return parked_.with([&](auto& m) { return m.take(pairing_id); });
}

// True means the handshake was started, not that it succeeded. The parked entry is used up either
// way.
bool BlePairingReceiver::run_pending_pairing(const ble::PendingBlePairing& pending, const ble::DialedLink& link) {
  auto parked = take_parked(pending.pairing_id);
  auto rt = runtime_.lock();
  if (!parked || !parked->run || !rt) return false;
  rt->spawn_tracked(*tasks_, detail_ble_pairing_receiver::run_parked(link_, std::move(parked->run), link, paired_link_hook()));
  return true;
}

void BlePairingReceiver::pending_pairing_failed(const ble::PendingBlePairing& pending, const QvError& error) {
  auto parked = take_parked(pending.pairing_id);
  if (parked && parked->failed) parked->failed(error);
}

void BlePairingReceiver::take_pairing_link(ble::LinkHandoff link) {
  if (wires::pairing::is_quick_send_hello(link.first_line)) {
    // The handler is copied out and called after the lock is released, so it may replace itself
    // without deadlock. With none set, the hello goes on to `serve_ble_pairing` like any other
    // first line.
    if (auto quick = quick_send_.with([](const auto& h) { return h; })) {
      quick(std::move(link));
      return;
    }
  }
  auto rt = runtime_.lock();
  if (!rt) return;
  rt->spawn_tracked(*tasks_, detail_ble_pairing_receiver::serve_ble_pairing(pairing_, link_, std::move(link), paired_link_hook()));
}

namespace detail_ble_pairing_receiver {

// The tier rule's sources as this trust knows them.
class TrustTierSources final : public wires::PeerTierSources {
 public:
  TrustTierSources(const LivePairingState& state, const PairingPeerTrust::AccountChecks& account)
      : state_(state), account_(account) {}
  bool has_pairing_record(std::string_view device_id) const override { return state_.has_pairing_record(device_id); }
  Result<bool> on_own_roster(std::string_view device_id) const override {
    // Without an account the callback is empty, and calling an empty `std::function` would throw.
    if (!account_.on_own_roster) return false;
    // A revoked sibling is no sibling.
    if (account_.revoked && account_.revoked(device_id)) return false;
    // A roster read error is passed on rather than turned into false; `peer_tier` then yields no
    // tier for a device without a pairing record.
    return account_.on_own_roster(device_id);
  }
  bool is_friend_device(std::string_view) const override { return false; }

 private:
  const LivePairingState& state_;
  const PairingPeerTrust::AccountChecks& account_;
};

}  // namespace detail_ble_pairing_receiver

// The sources object only borrows the state and the callbacks, which is enough as it lives for
// this one call. With "sib" and "gone" on the roster and "gone" revoked, "sib" is SameAccount and
// "gone" has no tier.
std::optional<wires::PeerTier> PairingPeerTrust::peer_tier(std::string_view device_id) {
  return wires::peer_tier(detail_ble_pairing_receiver::TrustTierSources(*state_, account_), device_id);
}

bool PairingPeerTrust::is_unpaired(std::string_view device_id) { return state_->is_unpaired_peer(device_id); }

bool PairingPeerTrust::is_quick_share_peer(std::string_view device_id) {
  return state_->is_quick_share_peer(device_id);
}

}  // namespace qv::pairing
