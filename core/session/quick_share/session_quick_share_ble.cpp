/*
 * Carries quick share over the session's BLE link, for both the device showing a code or card and
 * the one seeking it. On the showing side a handed-off link is answered by a task that serves the
 * handshake and then gives the link to the verified peer or lets it go. On the seeking side a
 * token sighting leads to a dial, or to riding an authenticated link already held; the target
 * waits in the service's rendezvous slot, keyed by peripheral, until the link comes up or the dial
 * fails. Taking it out of that slot decides who finishes or fails it, so each path takes it before
 * acting.
 */
#include "core/session/quick_share/session_quick_share_ble.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/quick_share/quick_code_answer.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/ble_pairing_receiver.h"
#include "core/session/nearby_pairing/ble_pairing_wire.h"
#include "core/session/quick_share/session_quick_share.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/quick_code/quick_code_message.h"

namespace qv::quick_share {
namespace detail_session_quick_share_ble {

using namespace boost::asio::experimental::awaitable_operators;
namespace qc = wires::quick_code;
constexpr std::string_view kQuickBleLog = "qv::svc::quick_share";

// Strong references to the two objects the tasks work with; it tests true when both are there.
// Tasks clear it before a long wait and look the link up again afterwards, since the session may
// have ended meanwhile.
struct Reach {
  std::shared_ptr<QuickShareService> quick;
  std::shared_ptr<ble::BleLink> link;
  explicit operator bool() const { return quick && link; }
};

Reach reach(const std::weak_ptr<session::CoreSession>& weak) {
  auto core = weak.lock();
  if (!core) return {};
  // Uses the service only if it has been made already, so a stray BLE event does not bring quick
  // share into being.
  return {session_quick_share_if_made(*core), ble::session_ble_link(*core)};
}

std::shared_ptr<ble::BleLink> link_of(const std::weak_ptr<session::CoreSession>& weak) {
  auto core = weak.lock();
  return core ? ble::session_ble_link(*core) : nullptr;
}

// The next line of the link within `limit` ms, or none.
boost::asio::awaitable<std::optional<std::string>> next_line_within(pairing::BleLineIo& io, const WaitClock& clock,
                                                                    std::uint64_t limit) {
  // Runs the read and the timer together; the first to finish cancels the other. Index 1 is the
  // timer: with the clock at 5000 and a limit of 3000, none is returned if no line has come by
  // 8000.
  auto got = co_await (io.next_line() || clock.sleep_until(clock.mono_ms() + limit));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(got));
}

// A link the peer reached this device on for a quick share goes when the
// share comes to nothing; an authenticated link this device held before
// goes back to its post-pairing reader instead.
void release_link(ble::BleLink& link, const std::string& conn) {
  // Both conditions must hold for the link to be kept: an authenticated link whose peer device is
  // not known cannot be given back to a reader and is torn down like an unauthenticated one.
  if (link.ble_conn_is_authenticated(conn)) {
    if (auto peer = link.peer_device_of_conn(conn)) {
      link.run_reconnect_burst(conn, *peer);
      return;
    }
  }
  link.teardown_ble_control_wire(conn, true);
}

// A handshake over a link this device answered: the link becomes the
// verified peer's (never authenticated: a quick share proves no pairing),
// or it is let go.
void adopt_or_release(ble::BleLink& link, const std::string& conn, const std::optional<std::string>& peer) {
  if (!peer) {
    release_link(link, conn);
    return;
  }
  // The link is tied to the peer in both directions, connection to peer and peer to connection,
  // before its reader starts, so that the reader's lines can be put down to that peer.
  link.note_ble_conn_peer(conn, *peer);
  link.note_ble_handle(*peer, conn);
  link.run_reconnect_burst(conn, *peer);
}

// The showing side of a typed code: answer the request with the offer, wait for the seeker's hello
// on the same link, then serve the handshake. Each way out after the first lookup either lets the
// link go or passes it on.
boost::asio::awaitable<void> answer_code(std::weak_ptr<session::CoreSession> weak, ble::LinkHandoff handoff) {
  auto r = reach(weak);
  if (!r) co_return;
  const std::string conn = handoff.conn_id;
  auto offer = r.quick->answer_code_line(handoff.first_line, handoff.peer_key);
  // A missing raw connection ends here too, since the offer could not be written without one.
  if (!offer || !handoff.raw) {
    // Not showing those digits: nothing is answered, the seeker times out.
    log::debug(kQuickBleLog, "a quick-code request over BLE matched no armed window — releasing the link");
    release_link(*r.link, conn);
    co_return;
  }
  auto io = pairing::ble_link_line_io(r.link, handoff.raw);
  if (Status s = io.write_line(*offer); !s) {
    release_link(*r.link, conn);
    co_return;
  }
  const WaitClock& clock = r.quick->clock();
  const auto limit = std::uint64_t(r.quick->timings().answer.count());
  // The service is kept for the handshake, while the references in `r` are dropped so that they
  // are not held across the waits below.
  auto quick = r.quick;
  r = {};
  auto hello = co_await next_line_within(io, clock, limit);
  std::optional<std::string> peer;
  if (hello) {
    // The hello is needed twice, as the wire's first line and as the line to serve. It is copied
    // beforehand because the order in which call arguments are evaluated is not fixed, and one of
    // them moves it away.
    auto line = *hello;
    peer = co_await quick->serve_quick_wire(pairing::ble_pairing_wire(io, std::move(*hello)), std::move(line), std::nullopt);
  }
  // `peer` is empty both when no hello came in time and when the handshake failed; the link is let
  // go in either case. If the session is gone there is nothing left to update.
  if (auto link = link_of(weak)) adopt_or_release(*link, conn, peer);
}

// The showing side of a scanned card. The seeker already has what the card holds, so the first
// line on the link is the hello itself and there is no code to answer or hello to wait for.
boost::asio::awaitable<void> answer_scan(std::weak_ptr<session::CoreSession> weak, ble::LinkHandoff handoff) {
  auto r = reach(weak);
  if (!r) co_return;
  const std::string conn = handoff.conn_id;
  if (!handoff.raw) {
    r.link->teardown_ble_control_wire(conn, true);
    co_return;
  }
  // Copied before the next line moves the original into the wire.
  auto hello = handoff.first_line;
  auto wire = pairing::ble_pairing_wire(pairing::ble_link_line_io(r.link, handoff.raw), std::move(handoff.first_line));
  auto quick = r.quick;
  r = {};
  auto peer = co_await quick->serve_quick_wire(std::move(wire), std::move(hello), std::nullopt);
  if (auto link = link_of(weak)) adopt_or_release(*link, conn, peer);
}

// A typed code has a command waiting for a result, so the error is delivered there. A scanned card
// has no such waiter; its failure is reported under its pairing id, without an abort reason.
void fail_target(QuickShareService& quick, const RendezvousTarget& target, const QvError& error) {
  if (const auto* typed = std::get_if<TypedCodeTarget>(&target)) {
    (void)typed->wait->deliver(std::unexpected(error));
    return;
  }
  quick.report_failed(std::get<ScannedQrTarget>(target).pairing_id, std::nullopt);
}

// A rendezvous dial that was refused or died: the slot is armed again with
// the back-off while the code is still good, else its flow fails.
void dial_refused(QuickShareService& quick, PendingQuickCode pending, const QvError& error) {
  // Rebuilt with the same token and expiry, so a retry does not lengthen the life of the code.
  // `arm` is passed on without a move because its target is still needed if re-arming is turned
  // down.
  RendezvousArm arm{std::move(pending.target), pending.token, pending.expiry};
  const auto& clock = quick.clock();
  if (quick.rendezvous().rearm_after_refusal(pending.peripheral, arm, clock.unix_ms(), clock.mono_ms())) return;
  fail_target(quick, arm.target, error);
}

// The handshake toward the card over the dialed link; the dialed address
// is kept for the session's re-dials.
boost::asio::awaitable<void> run_initiator(std::weak_ptr<session::CoreSession> weak,
                                           std::shared_ptr<QuickShareService> quick,
                                           std::shared_ptr<pairing::SharedEngine> session, pairing::BleLineIo io,
                                           ble::DialedLink link, std::optional<std::string> held = std::nullopt) {
  const auto pairing_id = session->engine.pairing_id_text();
  auto wire = pairing::ble_pairing_wire(std::move(io), std::nullopt);
  auto peer = co_await quick->pairing()->run_initiator_over(session, std::move(wire), link.conn_id);
  if (!peer) {
    std::optional<wires::pairing::AbortReasonKind> reason;
    {
      // The engine is shared, so its abort reason is read under the session lock. The inner scope
      // frees the lock before the failure is reported, so reporting does not run while holding it.
      auto g = co_await session->lock.lock();
      reason = session->engine.abort_reason();
    }
    quick->report_failed(pairing_id, reason);
  }
  auto l = link_of(weak);
  if (!l) co_return;
  // A held link stays its peer's whatever the share came to.
  if (held && !peer) co_return l->run_reconnect_burst(link.conn_id, *held);
  // Reached with a verified peer on either kind of link, or with none on a link dialed for this
  // share; `peer` is passed on as it is, so the link side sees which.
  l->record_quick_share_dial_addr(link.conn_id, link.peer_key, peer, true);
}

// The seeking side of a typed code: send the digits, check the offer that comes back, tell the
// waiting command the pairing id, then start the handshake. Up to that delivery errors go to the
// waiting command; after it they are reported under the pairing id.
boost::asio::awaitable<void> resolve_code(std::weak_ptr<session::CoreSession> weak, PendingQuickCode pending,
                                          ble::DialedLink link, std::optional<std::string> held = std::nullopt) {
  auto r = reach(weak);
  if (!r) co_return;
  auto target = std::get<TypedCodeTarget>(std::move(pending.target));
  // Looks the link up through `weak` rather than `r`, because it is also called after `r` has been
  // cleared. A held link returns to its peer's reader, a dialed one is released.
  auto let_go = [&] {
    auto l = link_of(weak);
    if (!l) return;
    if (held) l->run_reconnect_burst(link.conn_id, *held);
    else l->release_central_link(link.conn_id);
  };
  auto give_up = [&](QvError error) {
    (void)target.wait->deliver(std::unexpected(std::move(error)));
    let_go();
  };
  // Concerns dialed links: a held link is accepted for riding only when it has a raw connection.
  if (!link.raw) {
    (void)target.wait->deliver(
        fail(ErrorKind::Transport, "the quick-share link closed before the code could be resolved"));
    co_return;
  }
  auto io = pairing::ble_link_line_io(r.link, link.raw);
  auto request = qc::encode_quick_code_message(qc::QuickCodeRequest{1, target.code});
  if (!request) co_return give_up(request.error());
  if (Status s = io.write_line(*request); !s) co_return give_up(s.error());
  auto quick = r.quick;
  r = {};
  auto reply = co_await next_line_within(io, quick->clock(), std::uint64_t(quick->timings().answer.count()));
  if (!reply)
    co_return give_up(QvError(ErrorKind::Transport,
                              "no device answered that quick-share code — check the digits and that the other device "
                              "is still showing them"));
  // The answer is checked against the digits that were typed, and no pairing session is prepared
  // from one that fails the check.
  auto qr = check_quick_code_answer(*reply, target.code);
  if (!qr) co_return give_up(qr.error());
  auto session = quick->prepare_initiator(*qr);
  if (!session) co_return give_up(session.error());
  // The id is delivered before the handshake, so the command can follow later events by it. A
  // false result means nobody is waiting any more, and the prepared session is not used.
  if (!target.wait->deliver((*session)->engine.pairing_id_text())) {
    // The command stopped waiting: nothing pairs over this link.
    let_go();
    co_return;
  }
  co_await run_initiator(weak, std::move(quick), std::move(*session), std::move(io), std::move(link), std::move(held));
}

// An authenticated link this device already holds to the peer behind a
// peripheral.
struct HeldLink {
  std::string conn;
  std::string device;
  std::shared_ptr<ports::BleRawConnection> raw;
};

// Goes from peripheral to device to connection. With no handle recorded for the device, the
// peripheral's own id is tried as the connection id. None is returned unless that connection is
// authenticated and still has a raw connection, so a HeldLink's `raw` is set.
std::optional<HeldLink> held_link_to(ble::BleLink& link, std::string_view peripheral) {
  const std::string device = link.resolve_ble_peer_id(peripheral);
  const std::string conn = link.lookup_ble_handle(device).value_or(std::string(peripheral));
  if (!link.ble_conn_is_authenticated(conn)) return std::nullopt;
  auto raw = link.ble_raw_conn_for(conn);
  if (!raw) return std::nullopt;
  return HeldLink{conn, link.peer_device_of_conn(conn).value_or(device), std::move(raw)};
}

// Only the link's post-pairing listener reads it: no session claimed its
// lines and no transfer runs on it, so stopping the listener leaves this
// device the link's only reader.
bool can_ride_held_link(ble::BleLink& link, const HeldLink& held) {
  return link.serves_post_pairing(held.conn) && !link.post_pairing_claim(held.conn) &&
         !link.transfer_running_on_link(held.conn);
}

// Waits for the held link's listener to stop reading, then runs the code
// or the card's handshake over the link; the link goes back to its reader
// afterwards.
boost::asio::awaitable<void> take_over_held_link(std::weak_ptr<session::CoreSession> weak, std::string peripheral,
                                                 HeldLink held, std::shared_ptr<ble::PostPairingStop> stop) {
  auto r = reach(weak);
  if (!r) co_return;
  auto quick = r.quick;
  r = {};
  const WaitClock& clock = quick->clock();
  const auto limit = std::uint64_t(quick->timings().held_link_takeover.count());
  // Subscribed before the flag is read: if the listener ends between these two lines, the
  // subscription still notices. In the other order that change could be missed and the wait would
  // run to its limit.
  auto ended = stop->ended().subscribe();
  bool in_time = stop->ended().get();
  if (!in_time) {
    auto woken = co_await (ended.changed() || clock.sleep_until(clock.mono_ms() + limit));
    in_time = woken.index() == 0;
  }
  // Taken before the outcome is looked at, so this task owns the target in both cases and no other
  // path can finish it as well. It may be gone already, in which case just the link has to be
  // handed back.
  auto pending = quick->rendezvous().take_pending(peripheral);
  if (!in_time) {
    log::warn(kQuickBleLog,
              fmt::format("quick-share rendezvous could not take over the held BLE link within {}s — an inbound "
                          "session is still reading it",
                          limit / 1000));
    if (pending) {
      const QvError late(ErrorKind::Transport,
                         fmt::format("ble held wire {}: post-pairing listener still active (an inbound transfer is in "
                                     "progress) — rendezvous deferred",
                                     held.conn));
      fail_target(*quick, pending->target, late);
    }
    // The rendezvous has failed by now, but the link still needs a reader. This wait has no limit,
    // because starting the reader while the old listener is still reading would put two readers on
    // one link.
    if (!stop->ended().get()) co_await ended.changed();
    if (auto l = link_of(weak)) l->run_reconnect_burst(held.conn, held.device);
    co_return;
  }
  // Presents the held link in the form of a dialed one, so the same code and handshake steps serve
  // both; passing `held.device` along is what gets it returned instead of released.
  ble::DialedLink link{held.conn, peripheral, held.raw};
  if (pending && std::holds_alternative<TypedCodeTarget>(pending->target)) {
    co_await resolve_code(weak, std::move(*pending), std::move(link), held.device);
    co_return;
  }
  auto l = link_of(weak);
  if (!l) co_return;
  // Nothing is pending any more, but the listener has already stopped, so the link must get its
  // reader back.
  if (!pending) co_return l->run_reconnect_burst(held.conn, held.device);
  auto scan = std::get<ScannedQrTarget>(std::move(pending->target));
  auto io = pairing::ble_link_line_io(l, held.raw);
  // The strong link reference is dropped before the handshake, which looks the link up again when
  // it is done.
  l.reset();
  co_await run_initiator(weak, quick, std::move(scan.session), std::move(io), std::move(link), held.device);
}

// A refused dial to a peer this device already holds an authenticated link
// to rides that link instead of dialing a second one.
bool ride_held_ble_link(session::CoreSession& core, ble::BleLink& link, std::string_view peripheral) {
  auto held = held_link_to(link, peripheral);
  if (!held) return false;
  if (!can_ride_held_link(link, *held)) {
    log::warn(kQuickBleLog,
              "not riding the held BLE link: a session is running on it, or no post-pairing reader is registered on "
              "it, so this device cannot become its only reader");
    return false;
  }
  // Done after the checks above because it affects the link's listener, while they just look. The
  // result lets the spawned task wait until that listener has really ended.
  auto stop = link.take_post_pairing_reader(held->conn);
  if (!stop) {
    log::warn(kQuickBleLog,
              "not riding the held BLE link: no post-pairing reader is registered on it, so this device cannot prove "
              "it would be the only one reading");
    return false;
  }
  log::info(kQuickBleLog,
            "quick-share rendezvous is riding the authenticated BLE link this device already holds to the peer — no "
            "second dial");
  core.runtime()->spawn_tracked(
      core.tasks(), take_over_held_link(core.weak_from_this(), std::string(peripheral), std::move(*held), std::move(stop)));
  return true;
}

// Makes room on the radio, puts the target in the pending slot, then dials. A dial that starts is
// finished elsewhere, through the link's callbacks; one refused at once is dealt with here.
boost::asio::awaitable<void> dial_rendezvous(std::weak_ptr<session::CoreSession> weak, std::string peripheral,
                                             RendezvousArm arm) {
  auto r = reach(weak);
  if (!r) co_return;
  // A new code or scan supersedes the sessions held before; the links that
  // ended sessions left held go now, and with no slot left so do the links
  // of live sessions this device did not dial.
  r.quick->supersede();
  auto ending = r.link->drain_ended_quick_peers();
  if (r.link->ble_link_slots_full()) {
    std::vector<std::string> live;
    for (const auto& [peer, record] : r.quick->live_quick_share_records()) live.push_back(peer);
    for (auto& p : r.link->quick_peers_off_central_links(live))
      if (std::find(ending.begin(), ending.end(), p) == ending.end()) ending.push_back(std::move(p));
  }
  if (!ending.empty()) r.link->end_quick_share_session(ending, false);
  (void)r.link->quick_rendezvous_link_slot(peripheral, "the user just scanned", r.quick->rendezvous().refusal_recorded());
  // Read now, because the next line moves the target out of `arm`.
  const bool typed = std::holds_alternative<TypedCodeTarget>(arm.target);
  // Must come before the dial: the callbacks for a finished or failed dial look the target up by
  // peripheral and would otherwise find nothing.
  r.quick->rendezvous().set_pending(PendingQuickCode{peripheral, std::move(arm.target), arm.token, arm.expiry});
  Status dialed = r.link->ble_dial_peer(peripheral, false);
  if (dialed) {
    r.link->spawn_dial_watch(peripheral);
    co_return;
  }
  // Tried before the refusal is handled, so a peer that is already connected does not cost the
  // code a back-off.
  if (auto core = weak.lock(); core && ride_held_ble_link(*core, *r.link, peripheral)) co_return;
  log::warn(kQuickBleLog, typed ? "quick-share code dial refused" : "quick-share rendezvous dial refused",
            {{"error", dialed.error().text}});
  // The slot may have been emptied by a failure callback in the meantime; then the refusal has
  // been dealt with and is not handled twice.
  if (auto pending = r.quick->rendezvous().take_pending(peripheral))
    dial_refused(*r.quick, std::move(*pending), dialed.error());
}

}  // namespace detail_session_quick_share_ble
using namespace detail_session_quick_share_ble;

// Everything has to hold at once: a link whose control side is running, visibility not off, and a
// radio that reports itself available.
bool SessionQuickShareBle::can_carry_code() {
  auto l = link_of(core_);
  if (!l || !l->ble_control_running() || l->visibility_mode() == ble::VisibilityMode::Off) return false;
  auto radio = l->radio();
  return radio && radio->phase() == ports::RadioAvail::Available;
}

bool SessionQuickShareBle::advertising_up() {
  auto l = link_of(core_);
  // Any value but zero counts as up. The scan check below likewise takes just an exact zero as
  // refused, and without a link both answer false.
  return l && l->is_ble_advertising_up() != 0;
}

Status SessionQuickShareBle::advertise_token(const nearby::RendezvousToken& token) {
  auto l = link_of(core_);
  if (!l) return fail(ErrorKind::Transport, "ble radio not registered (set_ble_radio first)");
  std::array<std::uint8_t, 8> bytes{};
  // The token must fit the eight bytes. The sighting handler copies the same eight bytes back into
  // a token, so the two sizes have to stay equal.
  std::copy(token.begin(), token.end(), bytes.begin());
  return l->advertise_rendezvous_token(bytes);
}

void SessionQuickShareBle::withdraw_token() {
  // An empty value in place of a token takes it off the advert; with no link there is no advert to
  // change.
  if (auto l = link_of(core_)) (void)l->advertise_rendezvous_token(std::nullopt);
}

bool SessionQuickShareBle::scan_refused() {
  auto l = link_of(core_);
  return l && l->ble_scanning_up() == 0;
}

void SessionQuickShareBle::end_session_lanes(const std::vector<std::string>& peers, bool tell) {
  if (auto l = link_of(core_)) l->end_quick_share_session(peers, tell);
}

void SessionQuickShareBle::on_quick_share_end(std::string_view device_id) {
  auto core = core_.lock();
  // The BLE way in for a peer's end, leading to the same `on_peer_end` as a sealed LAN line. With
  // no service made there is no session to end.
  if (auto quick = core ? session_quick_share_if_made(*core) : nullptr) quick->on_peer_end(device_id);
}

void SessionQuickShareBle::take_quick_code_link(ble::LinkHandoff link) {
  auto core = core_.lock();
  if (!core) return;
  // The task gets the weak handle, so queued work does not keep the session alive; being tracked,
  // it belongs to the session's task list.
  core->runtime()->spawn_tracked(core->tasks(), answer_code(core_, std::move(link)));
}

void SessionQuickShareBle::take_quick_send_link(ble::LinkHandoff link) {
  auto core = core_.lock();
  if (!core) return;
  core->runtime()->spawn_tracked(core->tasks(), answer_scan(core_, std::move(link)));
}

// True tells the link that quick share has claimed the connection. False leaves it to others, as
// when no target is pending for this peripheral.
bool SessionQuickShareBle::take_dialed_quick_code_link(const ble::DialedLink& link) {
  auto core = core_.lock();
  auto quick = core ? session_quick_share_if_made(*core) : nullptr;
  if (!quick) return false;
  auto pending = quick->rendezvous().take_pending(link.peer_key);
  if (!pending) return false;
  // A typed code is claimed even without a raw connection, because the task itself delivers that
  // failure to the waiting command. For a scanned card the same case is reported below and the
  // link is not claimed.
  if (std::holds_alternative<TypedCodeTarget>(pending->target)) {
    core->runtime()->spawn_tracked(core->tasks(), resolve_code(core_, std::move(*pending), link));
    return true;
  }
  auto scan = std::get<ScannedQrTarget>(std::move(pending->target));
  if (!link.raw) {
    quick->report_failed(scan.pairing_id, std::nullopt);
    return false;
  }
  auto l = ble::session_ble_link(*core);
  if (!l) return false;
  core->runtime()->spawn_tracked(core->tasks(), run_initiator(core_, quick, std::move(scan.session),
                                                              pairing::ble_link_line_io(l, link.raw), link));
  return true;
}

void SessionQuickShareBle::fail_link_wait(std::string_view peer_key, const QvError& error) {
  auto core = core_.lock();
  auto quick = core ? session_quick_share_if_made(*core) : nullptr;
  if (!quick) return;
  // A dial that died later gets the same treatment as one refused at once: armed again while the
  // code is good, otherwise failed. Without a pending target the failure is not quick share's.
  if (auto pending = quick->rendezvous().take_pending(peer_key)) dial_refused(*quick, std::move(*pending), error);
}

bool SessionQuickShareBle::on_rendezvous_sighting(std::string_view peer_key, const std::array<std::uint8_t, 8>& token,
                                                  std::int32_t rssi) {
  (void)rssi;
  auto core = core_.lock();
  auto quick = core ? session_quick_share_if_made(*core) : nullptr;
  if (!quick) return false;
  nearby::RendezvousToken t{};
  std::copy(token.begin(), token.end(), t.begin());
  std::optional<RendezvousArm> taken;
  const auto& clock = quick->clock();
  auto link = ble::session_ble_link(*core);
  auto held = link ? held_link_to(*link, peer_key) : std::nullopt;
  // Worked out before the slot is asked, so its verdict can take into account that a link to this
  // peer could be ridden.
  const bool can_ride = held && can_ride_held_link(*link, *held);
  const auto verdict = quick->rendezvous().on_sighting(peer_key, t, clock.unix_ms(), clock.mono_ms(), taken, can_ride);
  // True means the token is the armed one, even if no dial follows from this sighting. `taken` is
  // read for the Dial verdict alone, where the slot has handed over its arm.
  if (verdict == SightingVerdict::NoMatch) return false;
  if (verdict == SightingVerdict::Dial)
    core->runtime()->spawn_tracked(core->tasks(), dial_rendezvous(core_, std::string(peer_key), std::move(*taken)));
  return true;
}

void SessionQuickShareBle::rendezvous_armed(const nearby::RendezvousToken& token) {
  auto core = core_.lock();
  auto link = core ? ble::session_ble_link(*core) : nullptr;
  if (!link) return;
  // The token may have been heard shortly before it was armed. Replaying that sighting starts the
  // rendezvous at once instead of waiting for another advert to come in.
  if (auto heard = link->recent_rendezvous_sighting(token)) (void)on_rendezvous_sighting(heard->peer_key, token, heard->rssi);
}

void attach_quick_share_to_ble_link(session::CoreSession& core, ble::SessionBleLinkOptions& options,
                                    pairing::BlePairingReceiver& pairing_receiver) {
  // One object serves both hooks and is kept alive by them. It is separate from the one the
  // service holds as its BLE port, which works because neither has state beyond the weak session
  // handle. The service is looked up at each call, so this can be attached before quick share is
  // made.
  auto glue = std::make_shared<SessionQuickShareBle>(core.weak_from_this());
  options.receivers.quick_code = glue;
  pairing_receiver.set_quick_send_handler([glue](ble::LinkHandoff link) { glue->take_quick_send_link(std::move(link)); });
}

}  // namespace qv::quick_share
