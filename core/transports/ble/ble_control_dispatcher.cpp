/*
 * Decodes a control line and hands it to the handler for its kind, answers it, or drops it. An
 * inbound link enters through take_control_link, whose spawned task serves the first line and then
 * picks the proven link's loop, one follow-up line or the end; an adopted link's lines go straight
 * to dispatch_ble_control_line. There the order of checks matters: line family before decoding,
 * verb scope before the branches, then what the conn has proved. Tasks keep the link weakly while
 * they wait for a follow-up line.
 */
#include "core/transports/ble/ble_control_dispatcher.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/ble_session_hello.h"
#include "core/transports/ble/line_family.h"
#include "core/transports/ble/verb_scope.h"
#include "core/wires/control/control_codec.h"

namespace qv::ble {
namespace detail_ble_control_dispatcher {

using namespace boost::asio::experimental::awaitable_operators;

// The link task returns nothing, so a failing status would be lost if it were not logged here; a
// successful one logs nothing.
void log_dropped(std::string_view conn, const Status& s) {
  if (!s) {
    log::warn(kWireLog, "incoming BLE control line dropped — no transfer was served",
              {{"conn", cut(conn, 16)}, {"error", s.error().text}});
  }
}

}  // namespace detail_ble_control_dispatcher

using namespace detail_ble_control_dispatcher;

// The default for receivers that do not serve adopted links: the line is discarded and success
// returned.
boost::asio::awaitable<Status> ControlLineReceiver::dispatch_adopted_line(LinkHandoff) { co_return Status{}; }

void BleControlDispatcher::take_control_link(LinkHandoff link) {
  auto l = link_.lock();
  if (!l) return;
  // The shared pointer from the receivers keeps this object alive inside the spawned coroutine,
  // which a bare this could not do. The link goes in weakly, so the task does not prolong its
  // life.
  auto self = std::static_pointer_cast<BleControlDispatcher>(l->receivers().dispatcher);
  // The link's own dispatcher is this object; a test may hand in another.
  if (self.get() != this) return;
  l->spawn_link_task(serve_first_lines(link_, std::move(self), std::move(link)));
}

// Decodes the first line only to learn its kind, since the dispatcher decodes it again to serve
// it. If decoding fails, every flag stays false: the line is still dispatched, and the task then
// ends without reading more.
boost::asio::awaitable<void> BleControlDispatcher::serve_first_lines(std::weak_ptr<BleLink> weak,
                                                                     std::shared_ptr<BleControlDispatcher> self,
                                                                     LinkHandoff link) {
  auto first = wires::decode_control_line(link.first_line);
  const bool opener = first && std::holds_alternative<wires::LinkOpener>(*first);
  const bool challenge = first && std::holds_alternative<wires::ReconnectChallenge>(*first);
  const auto* hello = first ? std::get_if<wires::SessionHello>(&*first) : nullptr;
  const bool proves_link =
      (hello && !hello->device_cert.empty()) || (first && std::holds_alternative<wires::FriendDial>(*first));
  // Named first: GCC 12 destroys a temporary of a co_await expression twice.
  LinkHandoff first_copy = link;
  // The dispatcher consumes its argument, so it gets a copy; the original's raw handle and peer
  // key are still needed for the lines that follow.
  Status served = co_await self->dispatch_ble_control_line(std::move(first_copy));
  log_dropped(link.conn_id, served);
  // When serving such a line failed, control falls through with neither opener nor challenge set,
  // so no second line is read and the task ends.
  if (proves_link && served) {
    // A link certificates just proved (a sibling's hello, a friend's dial)
    // has nobody else reading it: the proven link's loop serves its lines.
    co_await BleLink::run_proven_link_lines(weak, std::move(link));
    co_return;
  }
  std::optional<std::string> second;
  if (opener) {
    // This wait has no deadline. It ends with a line, or with none once the link's record is gone.
    second = co_await link.raw->recv_line();
  } else if (challenge) {
    const WaitClock* clock = nullptr;
    {
      auto l = weak.lock();
      // Asked after the challenge was served: if the exchange no longer holds it open for this
      // conn, no follow-up is due and the task stops.
      if (!l || !l->auth() || !l->auth()->challenge_open(link.conn_id)) co_return;
      clock = &l->clock();
    }
    // Whichever finishes first cancels the other. With the clock at 100,000 ms the read is given
    // up at 105,000. Index 0 means the read won, and it may still carry no line if the link went
    // away.
    auto won = co_await (link.raw->recv_line() || clock->sleep_until(clock->mono_ms() + kChallengeFollowUpMs));
    if (won.index() == 0) second = std::get<0>(std::move(won));
  }
  if (!second) co_return;
  link.first_line = std::move(*second);
  // Copied because the handoff is moved into the call below and the log still needs the conn id.
  const std::string conn = link.conn_id;
  Status again = co_await self->dispatch_ble_control_line(std::move(link));
  log_dropped(conn, again);
}

boost::asio::awaitable<Status> BleControlDispatcher::dispatch_adopted_line(LinkHandoff line) {
  // The same path as a first line, but without the follow-up reading, which stays with the caller
  // that owns the adopted link.
  return dispatch_ble_control_line(std::move(line));
}

// A line dropped by policy, or one whose link is already gone, returns success. Failures come from
// the scope check, the unknown-peer answer, the reconnect challenge or the handler that served the
// line.
boost::asio::awaitable<Status> BleControlDispatcher::dispatch_ble_control_line(LinkHandoff in) {
  auto link = link_.lock();
  if (!link) co_return Status{};
  // This refers into the handoff, so it must not be read once the handoff has been moved; the
  // branches below log before they move it.
  const std::string& conn = in.conn_id;
  const LineFamily family = classify_ble_line(in.first_line);
  // The deadline has to be set before the handoff is moved to its pump. Both families leave before
  // decoding, so the scope check and the branches below never see them.
  if (family == LineFamily::Pairing || family == LineFamily::QuickCode)
    in.answer_by_ms = link->clock().mono_ms() + link->core_timings().link_ttl_ms();
  if (family == LineFamily::Pairing) {
    log::info(kLinkLog, "a pairing-family line arrived on a reused conn — handing it to the pairing pump",
              {{"conn", cut(conn, 16)}});
    link->receivers().pairing->take_pairing_link(std::move(in));
    co_return Status{};
  }
  if (family == LineFamily::QuickCode) {
    link->receivers().quick_code->take_quick_code_link(std::move(in));
    co_return Status{};
  }
  auto decoded = wires::decode_control_line(in.first_line);
  if (!decoded) {
    log::debug(kWireLog, "skipping an undecodable line on a reused conn",
               {{"conn", cut(conn, 16)}, {"error", decoded.error().text}});
    co_return Status{};
  }
  // Only the outer kind is judged here; a verb inside a sealed carrier is not visible yet. For
  // example, a plaintext roster-sync on a wire that a friend's dial proved is refused with an
  // error, while a link-ping passes.
  if (Status scope = check_control_verb_scope(*link, conn, wires::control_message_type_name(*decoded)); !scope)
    co_return scope;
  // The id may come out empty, which the unknown-peer branch tests for. The flag on the next line
  // says only that the conn is authenticated; authenticated_conn_matches also ties it to this
  // peer.
  const std::string peer = link->resolve_ble_peer_id(in.peer_key);
  const bool authed = link->ble_conn_is_authenticated(conn);
  // Branches that use this keep the link held, and those that reset the link do not touch it. Keep
  // it so, since the reference may point into the link.
  const auto& auth = link->auth();
  const auto& m = *decoded;
  if (const auto* hello = std::get_if<wires::SessionHello>(&m)) {
    if (authed) {
      log::debug(kWireLog,
                 hello->device_cert.empty()
                     ? "DROPPING plaintext session-hello on an AUTHENTICATED conn (sealed-required post-VERIFIED — the "
                       "hello must ride the control seal)"
                     : "DROPPING cert-bearing session-hello on an AUTHENTICATED conn (a re-KEX would replace this "
                       "link's seal key while the peer keeps the old one)",
                 {{"conn", cut(conn, 16)}});
      co_return Status{};
    }
    if (!hello->device_cert.empty()) {
      auto answer = link->on_cert_hello();
      if (!answer) {
        log::debug(kWireLog, "cert-bearing session-hello on an unproven conn — no certificate responder here",
                   {{"conn", cut(conn, 16)}});
        co_return Status{};
      }
      wires::SessionHello copy = *hello;
      // This coroutine's frame lives until the handler finishes, so a strong reference left here
      // would keep the link alive for the whole exchange. The message was copied first so that it
      // can be moved on.
      link.reset();
      co_return co_await answer(std::move(in), peer, std::move(copy));
    }
    log::debug(kWireLog, "session-hello received", {{"conn", cut(conn, 16)}});
    auto service = link->session_hello();
    if (!service) co_return Status{};
    std::weak_ptr<BleLink> weak = link;
    auto raw = in.raw;
    // Holds the link weakly, so a service that keeps the reply does not keep the link. A link that
    // is gone, a missing raw handle and a failed encoding all give the same Transport error.
    auto reply = [weak, raw](const wires::ControlMessage& answer) -> Status {
      auto l = weak.lock();
      auto line = wires::encode_control_line(answer);
      if (!l || !raw || !line) return fail(ErrorKind::Transport, "ble raw closed");
      return l->write_line(*raw, *line);
    };
    wires::SessionHello copy = *hello;
    link.reset();
    co_return co_await service->on_session_hello(std::move(copy), std::move(reply));
  }
  if (const auto* c = std::get_if<wires::Candidates>(&m)) {
    log::debug(kWireLog, "candidates line received — handing it to the receive driver",
               {{"conn", cut(conn, 16)}, {"session", cut(c->session_id, 12)}, {"peer", cut(peer, 16)}});
    // Noted before the handler is looked up, so the peer's conn is recorded even when no receive
    // driver is set.
    link->note_ble_handle(peer, conn);
    auto serve = link->on_candidates();
    if (!serve) co_return Status{};
    wires::Candidates copy = *c;
    link.reset();
    co_return co_await serve(std::move(in), peer, std::move(copy));
  }
  if (std::holds_alternative<wires::UnknownPeer>(m)) {
    if (link->authenticated_conn_matches(conn, peer)) {
      log::debug(kWireLog, "peer replied unknown-peer on a PAIRING-PROVEN conn — downgrading the stale pairing",
                 {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
      if (const auto& honour = link->on_unknown_peer()) co_return honour(peer, conn);
    } else {
      log::debug(kWireLog,
                 "ignoring unknown-peer (AR-1: the peer has not proven the PAIRING key on this connection — NOT "
                 "downgrading)",
                 {{"conn", cut(conn, 16)}});
      // By itself the answer proves nothing (any radio nearby can send one),
      // but it counts once for this connection against a peer this device
      // holds a pairing with: a peer that lost its half of the pairing says
      // so on each link, and after its third distinct one the record goes.
      // The conn id is the peer's radio address, the same on every link, so
      // the link's generation tells the links apart. The link, which can
      // never prove the pairing, is let go, so the next dial is a connection
      // of its own rather than one that waits for ever.
      if (!peer.empty() && link->peer_tier_of(peer) == wires::PeerTier::Paired) {
        // A conn "c" with generation 7 is counted as "c#7" and its next link as "c#8", two
        // distinct links; without a raw handle the bare conn id is used. The handler's status is
        // ignored here, unlike in the proven case above.
        if (const auto& count = link->on_unknown_peer()) {
          (void)count(peer, in.raw ? fmt::format("{}#{}", conn, in.raw->gen()) : conn);
        }
        // Runs whether or not a handler is set, but only for a paired peer; a stranger's link is
        // left as it is.
        link->teardown_ble_control_wire(conn, true);
        link->note_reconnect_link_refused(peer);
      }
    }
    co_return Status{};
  }
  if (std::holds_alternative<wires::ReconnectHello>(m)) {
    // Either condition is enough to ignore the hello; only a peer that fails both is told it is
    // unknown.
    if (link->peer_transfer_state(peer, 2) == 3 || link->peer_tier_of(peer) == wires::PeerTier::Paired) {
      log::debug(kWireLog, "reconnect-hello from a paired peer — record present, ignoring",
                 {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
      co_return Status{};
    }
    log::debug(kWireLog, "reconnect-hello but NO pairing record — replying with the unknown-peer NACK",
               {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    link->send_control_on_conn(conn, wires::UnknownPeer{});
    // A failing status although the answer was sent, so that serve_first_lines logs the line as
    // unserved.
    co_return fail(ErrorKind::Protocol, "reconnect-hello from a peer with no pairing record — sent unknown-peer NACK");
  }
  if (const auto* c = std::get_if<wires::ReconnectChallenge>(&m)) {
    if (!auth) co_return Status{};
    // Takes the radio's key, not the resolved peer id. Once this returns, serve_first_lines asks
    // the same exchange whether the challenge is still open before it waits for another line.
    co_return auth->on_reconnect_challenge(conn, in.peer_key, *c);
  }
  if (const auto* p = std::get_if<wires::ReconnectProof>(&m)) {
    if (auth) auth->on_reconnect_proof(conn, peer, *p);
    co_return Status{};
  }
  if (const auto* c = std::get_if<wires::ReconnectConfirm>(&m)) {
    if (auth) auth->on_reconnect_confirm(conn, *c);
    co_return Status{};
  }
  if (const auto* o = std::get_if<wires::LinkOpener>(&m)) {
    // The result is discarded, and serve_first_lines reads the follow-up line whatever it was.
    if (auth) (void)auth->on_link_opener(conn, in.peer_key, *o);
    co_return Status{};
  }
  if (const auto* sealed = std::get_if<wires::Sealed>(&m)) {
    wires::Sealed carrier = *sealed;
    // The strong reference is moved, not copied, so this waiting frame does not hold the link; the
    // authenticated flag goes along as it was read for this line.
    co_return co_await dispatch_sealed(std::move(link), std::move(in), peer, authed, std::move(carrier));
  }
  if (const auto* ps = std::get_if<wires::PairState>(&m)) {
    // Pair state changes what this device believes about a pairing: a conn
    // that was only attributed, never proven, does not get to say.
    if (!authed || !link->authenticated_conn_matches(conn, peer) || !link->on_pair_state()) {
      log::debug(kWireLog,
                 authed ? "pair-state line received — no pair-state service here, dropping it"
                        : "DROPPING plaintext pair-state on a conn that did not prove a pairing key",
                 {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
      co_return Status{};
    }
    link->on_pair_state()(conn, peer, ps->payload.payload);
    co_return Status{};
  }
  if (const auto* ask = std::get_if<wires::FriendAsk>(&m)) {
    // An ask names an account and a device: only a peer that proved its
    // pairing key on this conn may make one.
    if (!authed || !link->authenticated_conn_matches(conn, peer) || !link->on_friend_ask()) {
      log::debug(kWireLog, "DROPPING a friend-ask on a conn that did not prove a pairing key",
                 {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
      co_return Status{};
    }
    link->on_friend_ask()(conn, peer, *ask);
    co_return Status{};
  }
  if (const auto* dial = std::get_if<wires::FriendDial>(&m)) {
    if (authed) {
      log::debug(kWireLog,
                 "DROPPING friend-dial pre-hello on an AUTHENTICATED conn (the peer on this conn is already established)",
                 {{"conn", cut(conn, 16)}});
      co_return Status{};
    }
    auto answer = link->on_friend_dial();
    if (!answer) co_return Status{};
    // The turn is taken only once a handler is known to exist, so a link without one does not use
    // it up, and before the handler is awaited, so a second dial on the conn finds it gone.
    if (!link->take_friend_dial_turn(conn)) {
      log::debug(kWireLog, fmt::format("ignoring a second friend-dial on conn {} (one per connection)", cut(conn, 16)));
      co_return Status{};
    }
    wires::FriendDial copy = *dial;
    link.reset();
    co_return co_await answer(std::move(in), peer, std::move(copy));
  }
  if (std::holds_alternative<wires::QuickShareEnd>(m)) {
    log::debug(kWireLog,
               "DROPPING a plaintext quick-share-end: this line ends a session AND drops a radio link, so it is "
               "accepted only as a sealed carrier (QSE-1)",
               {{"conn", cut(conn, 16)}, {"peer", cut(peer, 16)}});
    co_return Status{};
  }
  // Kinds without a branch above end here, such as an mtu-adv or a transfer-offer in the clear. A
  // newly added kind would also be dropped here and reported as success until it gets its own
  // branch.
  log::debug(kWireLog, "skipping a stale post-session control line on a reused conn",
             {{"conn", cut(conn, 16)}, {"kind", wires::control_message_type_name(m)}});
  co_return Status{};
}

}  // namespace qv::ble
