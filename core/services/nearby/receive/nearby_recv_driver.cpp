/*
 * Serves the receiving side of a candidate exchange: it answers with this device's candidates,
 * waits for the sender to choose a rung and runs the session there. run looks up the peer's record
 * and sends a peer without one to refuse_without_record. Otherwise serve_exchange registers the
 * transfer key, writes the reply and enters rung_loop, which acts on one peeked outcome at a time.
 * A newer exchange ends that loop with superseded_ set, and run starts over under the new session
 * id. Lines held in buffered_ are replayed behind the message that picked the rung.
 */
#include "core/services/nearby/receive/nearby_recv_driver.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/obs/log.h"
#include "core/ports/transports/primed_control_transport.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/key_material.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/receive/receive_watch.h"
#include "core/services/nearby/receive/path_hold.h"
#include "core/services/nearby/receive/receive_direct_wifi.h"
#include "core/services/nearby/receive/rung_peek.h"
#include "core/services/nearby/receive/same_account_recv_driver.h"
#include "core/services/nearby/webrtc/webrtc_recv_wiring.h"
#include "core/services/sessions/receiver/receive_mirrors.h"

namespace qv::nearby {
namespace detail_nearby_recv_driver {

// Takes either letter case. Only a peer named by 64 hex digits is sent the unknown-peer NACK;
// other names count as unresolved transport ids.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The strongest state of the peer's rows; 2 (awaiting consent) when it has none.
std::uint8_t strongest_state(NearbyHost& host, std::string_view peer) {
  auto* table = host.peer_transfer();
  if (!table) return 2;
  std::optional<std::uint8_t> best;
  // A peer can own several rows. States 1 and 3 give 3, and a single row in state 1 gives 1: the
  // default of 2 applies only when no row matched.
  for (const auto& [key, row] : table->snapshot()) {
    if (key.peer != peer) continue;
    const auto s = static_cast<std::uint8_t>(row.state);
    best = best ? std::max(*best, s) : s;
  }
  return best.value_or(2);
}

// Holds the state of one receive run. It lives in the coroutine frame of run_nearby_recv_driver,
// so members stay valid across the suspensions of the private coroutines.
class Driver {
 public:
  explicit Driver(NearbyRecvInputs in) : in_(std::move(in)) {}

  boost::asio::awaitable<Status> run() {
    log::debug(kNearbyLog, "receive driver took a candidate exchange",
               {{"session", short_session(in_.session_id)},
                {"peer", short_device(in_.peer)},
                {"anchor", anchor_rung_name(in_.anchor)},
                {"ble_conn", in_.ble_conn.value_or("-")}});
    // The flag is shared, not a plain member, because the watch below is spawned detached: nothing
    // waits for it, and it may still be running when this driver is gone.
    written_ = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          watch_candidate_idle(in_.session_id, in_.peer, anchor_rung_name(in_.anchor), written_,
                                               in_.host->clock()),
                          boost::asio::detached);
    record_ = in_.host->nearby_peer_record(in_.peer);
    // Comes before the receiver check, so a peer without a record gets its refusal even when no
    // receiver is running.
    if (!record_) co_return co_await refuse_without_record();
    if (!in_.receiver) {
      log::debug(kNearbyLog, "gate: no running Nearby receiver to serve this exchange", {{"peer", short_device(in_.peer)}});
      co_return fail(ErrorKind::Transport, "no receiver is running on this device");
    }
    log::debug(kNearbyLog, "receiver context ready; registering the transfer key", {{"session", short_session(in_.session_id)}});
    // Each turn serves one session id. If session A is superseded by B, A's status is dropped and
    // the caller sees only B's. The flag must be cleared first, or B's own ending would start
    // another turn.
    for (;;) {
      auto served = co_await serve_exchange();
      if (!superseded_) co_return served;
      superseded_ = false;
    }
  }

 private:
  // The gate for a peer with neither a pairing nor a quick-share record.
  boost::asio::awaitable<Status> refuse_without_record() {
    NearbyHost& host = *in_.host;
    auto cls = host.classify_device(in_.peer);
    // A failed classification counts as not on the roster, so the peer goes on to the friend and
    // name checks below.
    const bool roster = cls && *cls == kDeviceClassOwn;
    // Tested before a NACK can go out. Without a transfer table the state reads as 2, and this
    // branch is not taken.
    if (strongest_state(host, in_.peer) == 3) {
      log::debug(kNearbyLog, "gate: no pairing record but the peer is mid-transfer — refusing the unknown-peer NACK and ending the driver",
                 {{"peer", short_device(in_.peer)}});
      co_return nearby_fail(NearbyErrorKind::NackDeferredMidTransfer, in_.peer);
    }
    if (roster) {
      log::debug(kNearbyLog, "gate: roster peer with no pairing record took the candidates path — no NACK, ending the driver",
                 {{"peer", short_device(in_.peer)}});
      co_return nearby_fail(NearbyErrorKind::Kex,
                            "roster peer opened the pairing (candidates) path with no pairing record — expected the "
                            "same-account KEX (session-hello) path");
    }
    if (auto account = host.friend_account_of_device(in_.peer)) {
      log::warn(kNearbyLog,
                "candidates from a device with a known account binding but no pairing record — closing the session, NOT "
                "sending an unknown-peer NACK",
                {{"device", short_device(in_.peer)}, {"account", account->substr(0, 8)}});
      co_return nearby_fail(NearbyErrorKind::KnownPeerOnStrangerPath, in_.peer);
    }
    if (is_hex64(in_.peer)) {
      log::debug(kNearbyLog, "gate: no pairing record for this peer — sending the unknown-peer NACK", {{"peer", short_device(in_.peer)}});
      wires::ControlMessage nack = wires::UnknownPeer{in_.session_id};
      // Reached only by a peer with no record, no running transfer, and no roster or friend match.
      // The send's status is the driver's result, so a delivered NACK ends the run as a success.
      co_return co_await in_.control->send(std::move(nack));
    }
    log::debug(kNearbyLog,
               "gate: candidates on an UNRESOLVED BLE transport id — cannot attribute to a paired peer; NOT sending a "
               "stale-pair NACK (transient)",
               {{"peer", in_.peer}});
    co_return nearby_fail(NearbyErrorKind::UnresolvedTransportId, in_.peer);
  }

  // Set-up, candidates reply and the wait for the rung of one session id.
  boost::asio::awaitable<Status> serve_exchange() {
    auto sid = sessions::decode_hex_id16(in_.session_id);
    if (!sid) co_return nearby_fail(NearbyErrorKind::BadSessionId, "in BLE candidates");
    auto& registries = *in_.receiver->registries;
    // A repeat of a completed session ends as a success before anything is registered or written.
    if (registries.driver_window.recently_seen(*sid)) {
      log::debug(kNearbyLog,
                 "gate: Candidates re-send for an already-COMPLETED session — ignoring (phantom post-completion re-serve; "
                 "not re-firing consent)",
                 {{"session", short_session(in_.session_id)}});
      co_return Status{};
    }
    // The probe of the sender's path pick finds the session's key here.
    const crypto::SecretBytes key = derive_nearby_transfer_key(record_->pairing_key.key(), *sid, record_->transcript_hash);
    // The three entries are keyed by the decoded id and must be in place before the reply leaves,
    // since the sender can probe once it has an address. The key depends on the session id, so a
    // superseding exchange derives and registers its own.
    in_.receiver->data->register_session(*sid, record_->peer_eph_pub);
    in_.receiver->data->set_transfer_key(*sid, key.key());
    in_.receiver->data->set_session_owner(*sid, record_->peer_device_id);
    // The probe line the sender proves next comes before its hello: the
    // session's mirror adopts it once the hello says who is sealing.
    if (in_.receiver->mirrors) in_.receiver->mirrors->expect_line(*sid);

    std::vector<wires::Candidate> ours = receive_lan_candidates(*in_.control, *in_.receiver);
    co_await add_server_candidate(*in_.host, ours);
    // Counting by kind tells the two sources apart: two LAN hosts plus a server candidate make
    // three entries, and 2 != 3 logs reflexive as true.
    const auto lan_hosts = std::count_if(ours.begin(), ours.end(), [](const wires::Candidate& c) { return c.kind == "lan-host"; });
    // Kept for the later path question, because the list itself is moved into the reply.
    has_lan_host_ = lan_hosts > 0;
    log::debug(kNearbyLog, "gathered our candidates",
               {{"session", short_session(in_.session_id)},
                {"lan_candidates", static_cast<std::uint64_t>(lan_hosts)},
                {"reflexive", static_cast<std::size_t>(lan_hosts) != ours.size()},
                {"forced_no_lan", false}});
    // The sender elects a direct Wi-Fi role from this device's advert.
    if (auto caps = receive_caps_line(in_.wifi_env)) {
      // Goes out ahead of the candidates. If it fails, the exchange ends with no reply written.
      if (Status sent = co_await in_.control->send(std::move(*caps)); !sent) co_return sent;
    }
    wires::ControlMessage reply = wires::Candidates{in_.session_id, std::move(ours), std::nullopt};
    if (Status sent = co_await in_.control->send(std::move(reply)); !sent) {
      log::debug(kNearbyLog, "candidates reply FAILED to go out",
                 {{"session", short_session(in_.session_id)}, {"error", sent.error().text}});
      co_return sent;
    }
    // Set only after a successful send, so a failed reply leaves the idle watch seeing false.
    written_->store(true);
    log::debug(kNearbyLog, "candidates reply written — waiting for the sender's rung", {{"session", short_session(in_.session_id)}});

    const WaitClock& clock = in_.host->clock();
    const auto budget = in_.control->is_ble() ? in_.bounds.mirror_rung_budget : in_.bounds.rung_budget;
    // This is a fixed point in time, not an allowance per message: with a budget of 30000 ms at
    // clock 5000 it is 35000, however many lines rung_loop handles meanwhile.
    deadline_ = clock.mono_ms() + static_cast<std::uint64_t>(budget.count());
    // A hold granted to a superseded exchange must not lengthen the wait of the next one.
    path_hold_.reset();
    std::optional<sm::PeerTransferRowGuard> row;
    if (auto* table = in_.host->peer_transfer()) {
      // Armed for the whole wait, so the table shows this peer as negotiating. A host without a
      // table runs the exchange without a row.
      row.emplace(table->arm(in_.peer, sm::PeerTransferRole::Receiver, sm::PeerTransferState::Negotiating, in_.session_id));
    }
    Status ended = co_await rung_loop(*sid);
    // The row goes as soon as the loop ends, on success or failure. From here the clean-up uses
    // *sid, because rung_loop may already have put the superseding id into in_.session_id.
    row.reset();
    // A probe line the session never adopted (no hello came, or it was
    // declined) is let go with the exchange.
    if (in_.receiver->mirrors) in_.receiver->mirrors->drop_parked(*sid);
    // A group formed for a session that was never served is let go now; a
    // served session's own end releases it.
    if (held_group_ && !served_ && in_.receiver->loop_hooks.negotiation_ended) {
      in_.receiver->loop_hooks.negotiation_ended(crypto::hex_lower(*sid), false);
    }
    // Cleared in every case, so a superseding exchange does not answer for a group it never
    // formed.
    held_group_ = false;
    co_return ended;
  }

  boost::asio::awaitable<Status> rung_loop(const sessions::SessionId& sid) {
    const WaitClock& clock = in_.host->clock();
    for (;;) {
      // Worked out again on each turn, since a path hold may have been set on the last one;
      // deadline_ itself does not move.
      const std::uint64_t until = path_hold_.wait_until(deadline_);
      const std::uint64_t now = clock.mono_ms();
      // Both times are unsigned: at now 5200 and until 5000 a plain subtraction would wrap to a
      // huge wait, so the result is cut to 0.
      const auto left = std::chrono::milliseconds(until > now ? until - now : 0);
      RungPeekOutcome peeked = co_await rung_peek(left, *in_.control, in_.session_id, buffered_, clock);
      if (auto* hello = std::get_if<wires::SessionHello>(&peeked)) {
        log::debug(kNearbyLog, "rung peeked: session-hello (LAN) — serving the session", {{"session", short_session(in_.session_id)}});
        std::deque<wires::ControlMessage> primed;
        // On BLE the sender's advert came with its link, not on this line:
        // it leads the hello as a dialler's would.
        if (in_.anchor == AnchorRung::Ble && in_.seal_salt) primed.push_back(wires::SealSalt{*in_.seal_salt});
        // The order is salt, hello, then the buffered lines as stored, so admission reads the
        // exchange as though nothing had been peeked.
        primed.push_back(std::move(*hello));
        for (auto& m : buffered_) primed.push_back(std::move(m));
        buffered_.clear();
        auto replaying = std::make_shared<ports::PrimedControlTransport>(in_.control, std::move(primed));
        // Set before serving starts. Even a session that fails then counts as served, and
        // serve_exchange leaves the group to that session's own end.
        served_ = true;
        // Not a conditional expression: GCC 12 mishandles co_await inside one.
        std::shared_ptr<sessions::AdmissionContext> rx = in_.receiver;
        Status served;
        if (in_.serve_hello) {
          served = co_await in_.serve_hello(rx, replaying);
        } else {
          served = co_await sessions::admit_incoming_hello(rx, replaying);
        }
        // Only a success is recorded. A failed session can be tried again under the same id, while
        // a repeat of a completed one stops at the window check in serve_exchange.
        if (served) in_.receiver->registries->driver_window.insert(sid, in_.receiver->clock->mono_ms());
        co_return served;
      }
      if (auto* offer = std::get_if<wires::WebrtcOffer>(&peeked)) {
        std::fprintf(stderr, "[quorvane/ble] answering webrtc offer (server-p2p)\n");
        WebrtcOfferServe serve;
        serve.transports = in_.host->webrtc_transports();
        serve.receiver = in_.receiver;
        serve.control = in_.control;
        // The offer was already taken off the line, so it goes first and the buffered lines follow
        // it.
        serve.primed.push_back(std::move(*offer));
        for (auto& m : buffered_) serve.primed.push_back(std::move(m));
        buffered_.clear();
        serve.session = sid;
        serve.sender_device_id = record_->peer_device_id;
        serve.sender_name = record_->peer_name;
        // Same inputs as the key registered in serve_exchange, so both are equal. It must be set
        // before the consent card below, which reads it.
        serve.transfer_key = derive_nearby_transfer_key(record_->pairing_key.key(), sid, record_->transcript_hash);
        serve.ask = webrtc_consent_card(*in_.host, sid, record_->peer_device_id, record_->peer_name,
                                        serve.transfer_key.key());
        serve.clock = &in_.host->clock();
        // Returns before served_ is set, so a group formed earlier is still released by
        // serve_exchange.
        if (!serve.transports) co_return std::unexpected(transports::webrtc_not_installed());
        served_ = true;
        Result<bool> ended = co_await serve_webrtc_offer(std::move(serve));
        // Only an error fails the session. Both values of the bool count as an ending and are
        // recorded as completed.
        if (!ended) co_return std::unexpected(std::move(ended.error()));
        in_.receiver->registries->driver_window.insert(sid, in_.receiver->clock->mono_ms());
        co_return Status{};
      }
      if (auto* next = std::get_if<PeekNewExchange>(&peeked)) {
        std::fprintf(stderr,
                     "[quorvane/ble] rung-peek: new candidate exchange (session %s) supersedes parked session %s — "
                     "restarting receive\n",
                     short_session(next->session_id).c_str(), short_session(in_.session_id).c_str());
        // Only the session id changes; the peer, its record and the control line carry over. The
        // success returned here is never the driver's result, because run sees the flag and loops.
        in_.session_id = next->session_id;
        superseded_ = true;
        co_return Status{};
      }
      if (std::holds_alternative<PeekUnknownPeer>(peeked)) {
        log::info(kNearbyLog, "the sender answered unknown-peer mid-negotiation — ending the driver",
                  {{"session", short_session(in_.session_id)}, {"peer", short_device(in_.peer)}});
        co_return Status{};
      }
      if (auto* expired = std::get_if<PeekBudgetExpired>(&peeked)) {
        log::info(kNearbyLog,
                  "the sender abandoned this session before choosing a rung — releasing the quick share session and the "
                  "link it was riding",
                  {{"session", short_session(in_.session_id)}, {"peer", short_device(in_.peer)}});
        // Running out of time is passed on as an error, unlike the sender's unknown-peer answer
        // above, which ends the driver as a success.
        co_return std::unexpected(std::move(expired->error));
      }
      if (std::holds_alternative<PeekQuickShareEnd>(peeked)) {
        if (record_->quick_share) {
          log::info(kNearbyLog,
                    "the peer ended the quick share session mid-negotiation — releasing the session and the link it was "
                    "riding",
                    {{"session", short_session(in_.session_id)}, {"peer", short_device(in_.peer)}});
          co_return Status{};
        }
        // For a peer whose record is not a quick share the message changes nothing, and the wait
        // goes on under the same deadline.
        continue;
      }
      if (auto* caps = std::get_if<wires::PeerWifiCaps>(&peeked)) {
        // The wait for a rung goes on whatever comes of this, and the time spent here still counts
        // against deadline_.
        co_await serve_direct_wifi(sid, caps->payload);
        continue;
      }
      if (std::holds_alternative<PeekPathHold>(peeked)) {
        path_hold_.hold(clock, in_.bounds.path_hold, in_.session_id);
        continue;
      }
      if (auto* ps = std::get_if<wires::PathSwitch>(&peeked)) {
        // The hold starts before the question is answered, and for a declined path too. With only
        // a server candidate gathered, has_lan_host_ is false and even "lan-direct" is declined.
        path_hold_.hold(clock, in_.bounds.path_hold, in_.session_id);
        // The LAN this side offered is taken without asking anyone here;
        // another lane is declined (this build serves no other).
        const bool accept = ps->path == "lan-direct" && has_lan_host_;
        std::string session = in_.session_id;
        // Declining keeps the loop going; only a failure to send the answer ends the exchange.
        if (auto s = co_await answer_path_question(*in_.control, std::move(session), *ps, accept); !s) co_return s;
        continue;
      }
      // The error is the one alternative left. A new kind of peek outcome needs its own branch
      // above, or std::get throws bad_variant_access here.
      co_return std::unexpected(std::move(std::get<QvError>(peeked)));
    }
  }

  // The sender asked for a direct Wi-Fi link: the link service forms it in
  // the mirror-image role, and the receive's hooks hold the group until the
  // session ends. Nothing here ends the driver.
  boost::asio::awaitable<void> serve_direct_wifi(const sessions::SessionId& sid, const wires::PeerWifiCapsAdv& theirs) {
    ReceiveWifiAsk ask{in_.session_id, sid, in_.peer, theirs, in_.control, in_.wifi_env};
    // Only ever raises the flag: a later request that forms no group does not forget one already
    // held.
    if (co_await serve_receive_direct_wifi(*in_.receiver, std::move(ask))) held_group_ = true;
  }

  // session_id in here is rewritten when an exchange is superseded, so read it anew after
  // rung_loop returns.
  NearbyRecvInputs in_;
  std::optional<NearbyPeerRecord> record_;
  std::shared_ptr<std::atomic<bool>> written_;
  bool has_lan_host_ = false;
  bool superseded_ = false;
  bool held_group_ = false;
  bool served_ = false;
  std::uint64_t deadline_ = 0;
  PathHoldClock path_hold_;
  // Handed to each rung_peek call, then emptied into the replay when a hello or an offer takes
  // over.
  std::vector<wires::ControlMessage> buffered_;
};

}  // namespace detail_nearby_recv_driver

boost::asio::awaitable<Status> run_nearby_recv_driver(NearbyRecvInputs in) {
  detail_nearby_recv_driver::Driver d(std::move(in));
  // Awaited here instead of handing the awaitable back, because d must outlive the coroutine that
  // runs on it.
  co_return co_await d.run();
}

}  // namespace qv::nearby
