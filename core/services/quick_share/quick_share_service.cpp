/*
 * Runs the showing device's side of quick share and the end of its sessions. Showing a card arms
 * one window in a locked slot, puts its token on Bluetooth and a LAN beacon, and starts a keeper
 * task that watches the deadline and the lanes. A typed code is answered with the card's payload
 * and leaves the window armed, while a hello that proves the card takes the engine out and spends
 * it. Hooks set on the pairing state turn a finished handshake into a record and pass words and
 * failures to the listener. Slots are changed under their locks and the listener is called after
 * those are released, so a callback may call back in.
 */
#include "core/services/quick_share/quick_share_service.h"

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/bytes.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/pairing/pairing_engine.h"
#include "core/services/pairing/pairing_pump.h"
#include "core/services/quick_share/quick_code_answer.h"
#include "core/services/quick_share/quick_share_service_internal.h"
#include "core/transports/lan/control_net.h"
#include "core/wires/pairing/pairing_line_codec.h"
#include "core/wires/pairing/quick_hello_proof.h"
#include "core/wires/quick_code/quick_code_message.h"
#include "core/wires/quick_code/quick_share_beacon.h"
#include "core/wires/quick_code/quick_share_code.h"

namespace qv::quick_share {

namespace qc = wires::quick_code;
namespace wp = wires::pairing;
using pairing::QuickShareDisarmReason;
using pairing::QuickShareEndReason;
using pairing::QuickShareFailure;

namespace detail_quick_share_service {

// The token depends on the digits alone, so whoever knows the code can work out which advert or
// beacon belongs to it.
nearby::RendezvousToken token_of_code(std::string_view code) {
  return nearby::quick_share_rendezvous_token(crypto::as_bytes(code));
}

// For log lines only. An id shorter than 16 characters comes back whole, since substr cuts the
// count to what is there.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 16)); }

// What a window's handshake that ended without a peer is reported as.
std::pair<QuickShareFailure, QvError> failure_of(std::optional<wp::AbortReasonKind> reason) {
  using K = wp::AbortReasonKind;
  // No abort reason means neither side gave the handshake up, so it is reported as a lost link.
  if (!reason) return {QuickShareFailure::LinkLost, {ErrorKind::Transport, "quick share: the link ended before the handshake completed"}};
  switch (*reason) {
    case K::SasMismatch:
      return {QuickShareFailure::SasMismatch,
              {ErrorKind::VerificationFailed, "quick share: the other device reported the words did not match"}};
    case K::Lockout:
      return {QuickShareFailure::LockedOut,
              {ErrorKind::VerificationFailed, "quick share: too many mismatched compares — ask for a fresh code"}};
    case K::Cancel: return {QuickShareFailure::Declined, {ErrorKind::Cancelled}};
    case K::Timeout: return {QuickShareFailure::TimedOut, {ErrorKind::Cancelled}};
    default:
      return {QuickShareFailure::HandshakeFailed,
              {ErrorKind::VerificationFailed, "quick share: the handshake failed its own checks"}};
  }
}

// A failure is only logged: the window stays armed, and the keeper tries again on a later cycle.
void put_back_on_air(QuickShareBle& ble, const nearby::RendezvousToken& token) {
  if (auto s = ble.advertise_token(token); !s)
    log::warn(kLog, "the quick-share rendezvous token could not be put back on the air", {{"error", s.error().text}});
}

}  // namespace detail_quick_share_service

using namespace detail_quick_share_service;

// The records take transfer_running from the ports_ member because the parameter has been moved
// from by then. This relies on ports_ being declared before records_ in the class.
QuickShareService::QuickShareService(std::shared_ptr<pairing::NearbyPairing> pairing, QuickSharePorts ports,
                                     std::shared_ptr<SafeRuntime> runtime, TaskList* tasks, const WaitClock& clock,
                                     QuickShareTimings timings)
    : pairing_(std::move(pairing)),
      ports_(std::move(ports)),
      runtime_(std::move(runtime)),
      tasks_(tasks),
      clock_(clock),
      timings_(timings),
      records_(clock, timings, ports_.transfer_running) {}

void QuickShareService::install() {
  // The hooks hold a weak pointer because the service owns the pairing, and a strong one would
  // make a cycle. It also needs a shared_ptr to own the service already, so this cannot run in the
  // constructor: the pointer would be empty and every hook would do nothing.
  std::weak_ptr<QuickShareService> weak = weak_from_this();
  pairing_->state()->set_quick_establish_hook(
      [weak](const pairing::VerifiedPairing& v, const std::optional<std::string>& addr) -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->on_verified(v, addr);
      });
  pairing_->state()->set_quick_sas_hook([weak](const std::string& id, const std::vector<std::string>& words) {
    if (auto self = weak.lock()) self->on_words(id, words);
  });
  pairing_->state()->set_quick_peer_check([weak](std::string_view peer) {
    auto self = weak.lock();
    return self && self->records_.is_live(peer);
  });
  pairing_->state()->set_quick_failed_hook([weak](const std::string& id, std::optional<wp::AbortReasonKind> reason) {
    if (auto self = weak.lock()) self->report_failed(id, reason);
  });
}

void QuickShareService::report_failed(const std::string& id, std::optional<wp::AbortReasonKind> reason) {
  // A compare this side refused was answered to its own confirm already; one
  // whose confirm still runs is settled when the confirm returns.
  const bool held = closed_here_.with([&](ClosedCompares& c) {
    // The erase makes the entry good for one failure: the refused compare's own failure is
    // swallowed and the id is forgotten.
    if (c.closed.erase(id) > 0) return true;
    if (!c.confirming.contains(id)) return false;
    // A second failure for the same id does not overwrite the first, since emplace keeps the entry
    // that is there.
    c.deferred.emplace(id, reason);
    return true;
  });
  if (held) return;
  auto [kind, error] = failure_of(reason);
  if (auto l = listener()) l->on_failed(id, kind, error);
}

void QuickShareService::confirm_returned(const std::string& id, bool refused_here) {
  // The outer optional says whether a failure is to be reported, the inner one is its reason. A
  // deferred failure without a reason is thus still reported, as a lost link, and must not be
  // confused with no failure at all.
  auto late = closed_here_.with([&](ClosedCompares& c) -> std::optional<std::optional<wp::AbortReasonKind>> {
    c.confirming.erase(id);
    std::optional<std::optional<wp::AbortReasonKind>> came;
    if (auto d = c.deferred.find(id); d != c.deferred.end()) {
      came = d->second;
      c.deferred.erase(d);
    }
    // If the failure already came, taking it out of deferred has settled the compare. Otherwise
    // the id is remembered so that report_failed can swallow the failure when it arrives.
    if (refused_here && !came) {
      // The set is kept to 64 ids, because a refused compare whose failure never comes would stay
      // in it. The one dropped is the first in string order, not the oldest.
      if (c.closed.size() >= 64) c.closed.erase(c.closed.begin());
      c.closed.insert(id);
    }
    if (refused_here) return std::nullopt;
    return came;
  });
  if (!late) return;
  auto [kind, error] = failure_of(*late);
  if (auto l = listener()) l->on_failed(id, kind, error);
}

void QuickShareService::set_listener(std::shared_ptr<pairing::QuickShareListener> listener) {
  listener_.with([&](auto& slot) { slot = std::move(listener); });
}

std::shared_ptr<pairing::QuickShareListener> QuickShareService::listener() const {
  // Hands out a copy of the pointer, so the listener outlives the call made on it even if another
  // thread replaces it meanwhile. The cast is needed because the mutex member is not mutable.
  return const_cast<QuickShareService*>(this)->listener_.with([](const auto& slot) { return slot; });
}

std::optional<QuickWindow> QuickShareService::armed_window() const {
  const auto now = clock_.unix_ms();
  return armed_.with([&](const std::optional<QuickWindow>& w) -> std::optional<QuickWindow> {
    // The slot stays filled until the keeper's next cycle, so an expired window is filtered out
    // here. The expiry millisecond itself already counts as expired.
    if (!w || now >= w->card.expires_at_ms) return std::nullopt;
    return w;
  });
}

// --- records -----------------------------------------------------------------

std::optional<std::string> QuickShareService::on_verified(const pairing::VerifiedPairing& v,
                                                          const std::optional<std::string>& addr) {
  std::vector<EndedPeer> pruned;
  // The snapshot of stored pairings lets establish refuse an ephemeral key that another pairing
  // holds. Stale records found on the way come back in pruned, and their sessions are ended even
  // when this handshake is refused.
  auto out = records_.establish(v, addr, pairing_->state()->pairing_records_snapshot(), pruned);
  end_sessions(pruned, QuickShareEndReason::Idle);
  if (!out) {
    log::warn(kLog, "a quick-share handshake completed but no session was made", {{"error", out.error().text}});
    return std::nullopt;
  }
  if (out->replaced)
    log::info(kLog, "a new quick share session supersedes the one held for this peer — ending it",
              {{"peer", short_id(out->peer_id)}});
  // The same handshake delivered twice returns the same id with inserted false, so the listener
  // hears of the session once.
  if (out->inserted) {
    log::info(kLog, "record-free quick share session established", {{"peer", short_id(out->peer_id)}});
    if (auto l = listener()) l->on_established(out->peer_id);
  }
  return out->peer_id;
}

void QuickShareService::on_words(const std::string& pairing_id, const std::vector<std::string>& words) {
  (void)pairing_id;
  if (auto l = listener()) l->on_sas_ready(words);
}

// Expects peers whose records are already gone; it does what remains, giving back their Wi-Fi
// groups and telling the listener. The groups go back first, so the listener is not told of an end
// while the session still holds one.
void QuickShareService::end_sessions(const std::vector<EndedPeer>& peers, QuickShareEndReason reason) {
  if (peers.empty()) return;
  std::vector<std::string> ids;
  for (const auto& peer : peers) ids.push_back(peer.first);
  held_groups_.give_back(ids);
  auto l = listener();
  for (const auto& [id, name] : peers) {
    log::info(kLog, "quick share session ended", {{"peer", short_id(id)}, {"reason", std::string(pairing::quick_share_text(reason))}});
    if (l) l->on_session_ended(id, name, reason);
  }
}

std::optional<QuickShareRecord> QuickShareService::touch_quick_share_record(std::string_view peer_id) {
  std::vector<EndedPeer> pruned;
  // Records that went stale are removed by the call itself and handed over in pruned. Dropping
  // that list would leave their groups held and the listener untold.
  auto r = records_.touch(peer_id, pruned);
  end_sessions(pruned, QuickShareEndReason::Idle);
  return r;
}

std::optional<QuickShareRecord> QuickShareService::lookup_quick_share_record(std::string_view peer_id) const {
  return records_.lookup(peer_id);
}

std::vector<std::pair<std::string, QuickShareRecord>> QuickShareService::live_quick_share_records() {
  std::vector<EndedPeer> pruned;
  auto live = records_.live_records(pruned);
  end_sessions(pruned, QuickShareEndReason::Idle);
  return live;
}

void QuickShareService::supersede() {
  std::vector<EndedPeer> pruned;
  const auto live = records_.live_peers(pruned);
  end_sessions(pruned, QuickShareEndReason::Idle);
  for (const auto& peer : live) {
    // An unset port must be tested first, since calling an empty std::function throws. Without it
    // no session is spared.
    if (ports_.transfer_running && ports_.transfer_running(peer)) {
      log::info(kLog, "SPARING a quick share session: its transfer is still running (d-0c9olg)", {{"peer", short_id(peer)}});
      continue;
    }
    // The lanes are ended before the release because the notice to the peer is sealed, and its
    // keys live in the record.
    if (ports_.ble) ports_.ble->end_session_lanes({peer}, true);
    // Release returns nothing if another thread ended the session meanwhile, so the listener hears
    // of each end once.
    if (auto ended = records_.release(peer)) {
      log::info(kLog, "ended the previous quick share session — a new code or a fresh scan supersedes it (d-0ctshl)",
                {{"peer", short_id(peer)}});
      end_sessions({*ended}, QuickShareEndReason::LocalEnd);
    }
  }
}

void QuickShareService::on_peer_end(std::string_view peer_id) {
  if (!records_.is_live(peer_id)) {
    log::debug(kLog, "quick-share-end for a peer holding no quick share session — dropping");
    return;
  }
  // The peer announced the end itself, so it is not told again.
  if (ports_.ble) ports_.ble->end_session_lanes({std::string(peer_id)}, false);
  if (auto ended = records_.release(peer_id)) {
    log::info(kLog, "the peer ended the quick share session — releasing the link it was riding", {{"peer", short_id(peer_id)}});
    end_sessions({*ended}, QuickShareEndReason::PeerEnd);
  }
}

void QuickShareService::end_all() {
  // The window goes first, so that no new handshake can start on it while the sessions are being
  // ended.
  stop();
  // Told while the records still hold the keys their end is sealed under.
  std::vector<EndedPeer> pruned;
  const auto live = records_.live_peers(pruned);
  end_sessions(pruned, QuickShareEndReason::Idle);
  tell_lan_peers_ended(live);
  if (ports_.ble && !live.empty()) ports_.ble->end_session_lanes(live, true);
  // Takes whatever records are left, including those with a running transfer: unlike supersede,
  // nothing is spared here.
  auto all = records_.take_all();
  if (all.empty()) return;
  end_sessions(all, QuickShareEndReason::LocalEnd);
  log::info(kLog, fmt::format("ended {} quick share session(s)", all.size()));
}

void QuickShareService::tell_lan_peers_ended(const std::vector<std::string>& peers) {
  auto rt = runtime_.lock();
  for (const auto& peer : peers) {
    auto text = records_.peer_lan_addr(peer);
    auto addr = text ? pairing::parse_socket_addr(*text, ports_.control_port) : std::nullopt;
    if (!addr) continue;
    // Sealing happens here and not in the spawned task, because end_all drops the records right
    // after this returns. The task gets a finished line and needs no key.
    auto line = ports_.seal_end ? ports_.seal_end(peer) : std::nullopt;
    if (!line) {
      log::debug(kLog, "no sealed quick-share-end for the LAN carrier — NOT telling the peer over LAN", {{"peer", short_id(peer)}});
      continue;
    }
    // The notice is a task of its own: ending never waits for the network.
    if (rt) rt->spawn_tracked(*tasks_, send_lan_end(weak_from_this(), *addr, std::move(*line)));
  }
}

boost::asio::awaitable<void> QuickShareService::send_lan_end(std::weak_ptr<QuickShareService> weak,
                                                             ports::SocketAddr addr, std::string line) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The strong reference is kept to the end, so the ports and the clock stay valid across every
  // wait.
  auto self = weak.lock();
  if (!self) co_return;
  const auto limit = std::uint64_t(self->timings_.answer.count());
  // The dial races a timer and the loser is cancelled. Index 0 means the dial finished first,
  // which includes finishing with an error, so the stream is still checked below.
  auto dialed = co_await (self->ports_.dial(addr) || self->clock_.sleep_until(self->clock_.mono_ms() + limit));
  Status told = fail(ErrorKind::Transport, "no connection in time");
  if (dialed.index() == 0) {
    auto stream = std::move(std::get<0>(dialed));
    if (!stream) {
      told = std::unexpected(stream.error());
    } else if (auto w = co_await lan::write_control_line(**stream, std::move(line)); !w) {
      told = std::unexpected(w.error());
    } else {
      (void)co_await (*stream)->flush();
      told = {};
    }
  }
  if (told) log::info(kLog, "told the peer over LAN that the quick share session ended");
  else log::info(kLog, "could not tell the peer over LAN that the quick share session ended", {{"error", told.error().text}});
}

// --- the window ----------------------------------------------------------------

void QuickShareService::disarm(QuickShareDisarmReason reason) {
  // Reports whether there was a window, so that disarming an empty slot, as a stop with nothing
  // shown does, sends no event.
  auto had = armed_.with([](std::optional<QuickWindow>& w) {
    const bool was = w.has_value();
    w.reset();
    return was;
  });
  if (had) {
    if (auto l = listener()) l->on_disarmed(reason);
  }
}

void QuickShareService::stop_beacon() {
  // Taking the flag out of the slot leaves it free for the next window's beacon. The loop sees the
  // flag at its next check, so the task may linger for one interval but sends nothing more.
  auto stop = beacon_.with([](auto& slot) { return std::exchange(slot, nullptr); });
  if (stop) stop->store(true);
}

Result<pairing::QuickShareCard> QuickShareService::show() {
  const auto lan = ports_.lan_address ? ports_.lan_address() : std::nullopt;
  // Asking again while a window is up returns the same card and leaves the sessions alone. Only a
  // fresh window supersedes them.
  if (auto w = armed_window()) return w->card;
  supersede();
  auto id = ports_.identity();
  if (!id) return std::unexpected(id.error());
  const bool ble_carries = ports_.ble && ports_.ble->can_carry_code();
  // Without a LAN address Bluetooth is the only lane, so its state is settled before anything is
  // armed. With one, a Bluetooth failure only takes that lane down.
  if (!lan) {
    if (!ble_carries)
      return fail(ErrorKind::NoRadioAvailable,
                  "this device has no reachable LAN address and no BLE rendezvous — connect to Wi-Fi, or turn "
                  "Bluetooth on and make this device visible");
    if (!ports_.ble->advertising_up())
      return fail(ErrorKind::BluetoothAdvertiserStuck,
                  "this device has no reachable LAN address, and Bluetooth is on and visible but its advertiser is "
                  "not on the air — the app restarted its own advertiser and the system refused every attempt");
  }
  // The identity is moved into the engine below, so what the card needs from it is copied first.
  const auto device_pub = id->device_pub;
  const auto fingerprint = id->tls_fingerprint;
  const nearby::QuickShareQrExtras extras{lan, id->name, id->device_type};
  auto engine = pairing::PairingEngine::new_responder(std::move(*id), nullptr);
  engine.set_quick_window_mode();
  engine.require_qr_proof();  // a hello must prove the card's nonce
  QuickWindow w;
  // This nonce goes into the card's payload and is what a hello must later prove. The digits are
  // derived from it and the engine's ephemeral key, so code, card and engine belong together and
  // cannot be mixed between windows.
  w.hello_key = *engine.pairing_nonce();
  const nearby::EphemeralKey ek = engine.own_eph_pub();
  w.card.numeric_code = qc::derive_quick_share_code(w.hello_key, ek);
  w.card.expires_at_ms = clock_.unix_ms() + std::uint64_t(timings_.window.count());
  w.card.payload = nearby::write_quick_share_qr(ek, device_pub, fingerprint, w.hello_key, w.card.expires_at_ms, extras);
  w.token = token_of_code(w.card.numeric_code);
  w.engine = std::make_shared<pairing::SharedEngine>(std::move(engine));
  // Copies for use after the window has moved into the slot, where another thread may already have
  // changed or spent it.
  const auto card = w.card;
  const auto token = w.token;
  // The window is armed before its token goes on the air, so a peer that answers at once finds it.
  armed_.with([&](std::optional<QuickWindow>& slot) { slot = std::move(w); });
  if (auto l = listener()) l->on_armed(card);

  // This stands as the result when Bluetooth cannot carry the code and no advert is tried.
  Status advert = fail(ErrorKind::Transport, "ble radio not registered (set_ble_radio first)");
  if (ble_carries) advert = ports_.ble->advertise_token(token);
  if (lan) {
    if (!advert) {
      log::warn(kLog, "this code is on the LAN lane ONLY — a peer that cannot reach this network will never see it");
      if (auto l = listener()) l->on_lane_down(pairing::QuickShareLane::Ble);
    }
    auto sock = ports_.open_beacon ? ports_.open_beacon() : Result<std::shared_ptr<QuickBeaconSocket>>(fail(ErrorKind::Transport, "no LAN beacon"));
    if (!sock) {
      log::warn(kLog, "this window has no LAN beacon — a peer that TYPES the code can only find it over Bluetooth");
      if (auto l = listener()) l->on_lane_down(pairing::QuickShareLane::Lan);
    } else if (auto rt = runtime_.lock()) {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      // The old beacon's flag is swapped out and set, so a loop left from an earlier window stops
      // and does not go on sending that window's token.
      auto old = beacon_.with([&](auto& slot) { return std::exchange(slot, stop); });
      if (old) old->store(true);
      rt->spawn_tracked(*tasks_, run_beacon(weak_from_this(), std::move(*sock), qc::write_quick_share_beacon(token), stop));
    }
  } else if (!advert) {
    // No lane carries the code. The listener has already heard on_armed, so it must hear the
    // disarm as well before the error is returned.
    disarm(QuickShareDisarmReason::Cancelled);
    return std::unexpected(advert.error());
  }
  if (auto rt = runtime_.lock()) {
    // The keeper measures on the monotonic clock, so a change of the wall clock does not move its
    // deadline. The card's own expiry is wall time because it is written into the payload.
    const auto armed_at = clock_.mono_ms();
    rt->spawn_tracked(*tasks_, run_keeper(weak_from_this(), card.numeric_code, armed_at,
                                          armed_at + std::uint64_t(timings_.window.count())));
  }
  log::debug(kLog, "armed a window");
  return card;
}

boost::asio::awaitable<void> QuickShareService::run_beacon(std::weak_ptr<QuickShareService> weak,
                                                           std::shared_ptr<QuickBeaconSocket> sock, std::string text,
                                                           std::shared_ptr<std::atomic<bool>> stop) {
  const WaitClock* clock = nullptr;
  std::uint64_t every = 0;
  {
    // The service is held only inside this block. Holding it through the loop would keep it alive
    // for as long as the beacon runs; the clock is a reference the service merely borrows.
    auto self = weak.lock();
    if (!self) co_return;
    clock = &self->clock_;
    every = std::uint64_t(self->timings_.lan_beacon_every.count());
  }
  while (!stop->load()) {
    // A failed send does not end the loop; the next interval tries again.
    if (auto sent = sock->send(text); !sent)
      log::debug(kLog, "the window's LAN beacon did not go out", {{"error", sent.error().text}});
    co_await clock->sleep_until(clock->mono_ms() + every);
    if (weak.expired()) co_return;
  }
}

boost::asio::awaitable<void> QuickShareService::run_keeper(std::weak_ptr<QuickShareService> weak, std::string code,
                                                           std::uint64_t armed_at, std::uint64_t deadline_mono) {
  // A window taken down for want of a lane waits here with its engine and its wrong-code counts,
  // so it can return as the same card. Its deadline keeps running.
  std::optional<QuickWindow> parked;
  const WaitClock* clock = nullptr;
  std::uint64_t step = 0;
  {
    auto self = weak.lock();
    if (!self) co_return;
    clock = &self->clock_;
    step = std::uint64_t(self->timings_.keeper_cycle.count());
  }
  // Cycles keep to the grid of the arming time, however late a wake comes:
  // the window ends at the first cycle at or after its deadline.
  for (std::uint64_t cycle = 1;; ++cycle) {
    co_await clock->sleep_until(armed_at + cycle * step);
    auto self = weak.lock();
    if (!self) co_return;
    // The keeper knows its window by the code, so one left over from an earlier window does not
    // act on a newer window's card.
    auto carries = [&](const std::optional<QuickWindow>& w) { return w && w->card.numeric_code == code; };
    auto armed = self->armed_.with([](const std::optional<QuickWindow>& w) { return w; });
    if (clock->mono_ms() >= deadline_mono) {
      parked.reset();
      if (carries(armed)) {
        // The copy in armed may be out of date by now, so the slot is checked again under the lock
        // before it is cleared.
        self->armed_.with([&](std::optional<QuickWindow>& w) {
          if (carries(w)) w.reset();
        });
        log::info(kLog, "the quick-share window expired — disarming it");
        if (auto l = self->listener()) l->on_disarmed(QuickShareDisarmReason::Expired);
        armed.reset();
      }
    }
    if (!carries(armed) && !parked) {
      // Token and beacon are taken down only if the slot is empty. If another window fills it,
      // they are that window's and must stay up.
      if (!armed) {
        if (self->ports_.ble) self->ports_.ble->withdraw_token();
        self->stop_beacon();
      }
      co_return;
    }
    auto& ble = self->ports_.ble;
    const bool has_lan = self->ports_.lan_address && self->ports_.lan_address();
    if (parked && ble && ble->can_carry_code()) {
      // BLE is back before the deadline: the same card goes back up.
      auto back = std::move(*parked);
      parked.reset();
      const auto card = back.card;
      const auto token = back.token;
      self->armed_.with([&](std::optional<QuickWindow>& w) { w = std::move(back); });
      if (auto l = self->listener()) l->on_armed(card);
      put_back_on_air(*ble, token);
      continue;
    }
    // A device without Bluetooth control skips this, and its window simply runs to the deadline.
    if (carries(armed) && ble && !ble->can_carry_code()) {
      auto qr = nearby::read_quick_share_qr(armed->card.payload);
      // Having a LAN address now is not enough: the card must carry one. A card made without Wi-Fi
      // lists no address, so joining a network later does not help whoever scans it.
      const bool lan_reaches = has_lan && qr && !qr->addresses.empty();
      if (!lan_reaches) {
        log::warn(kLog, "no lane is left under this code — disarming it, nothing can reach it");
        parked = self->armed_.with([&](std::optional<QuickWindow>& w) { return std::exchange(w, std::nullopt); });
        if (auto l = self->listener()) l->on_disarmed(QuickShareDisarmReason::RadioLost);
        ble->withdraw_token();
        self->stop_beacon();
        continue;
      }
    }
    // Advertises the token again at cycles 5, 10, 15 and so on, so an advert that dropped off the
    // air unnoticed comes back without a new card.
    if (cycle % 5 == 0 && carries(armed) && ble && ble->can_carry_code()) {
      put_back_on_air(*ble, armed->token);
    }
  }
}

std::optional<std::string> QuickShareService::answer_code_line(std::string_view line, std::string_view asker) {
  auto m = qc::decode_quick_code_message(line);
  if (!m) return std::nullopt;
  const auto* req = std::get_if<qc::QuickCodeRequest>(&*m);
  if (!req) return std::nullopt;
  const auto now = clock_.unix_ms();
  bool barred = false;
  auto payload = armed_.with([&](std::optional<QuickWindow>& w) -> std::optional<std::string> {
    if (!w || now >= w->card.expires_at_ms) return std::nullopt;
    // Six digits are a million tries: an asker gets a few, then none.
    auto tries = w->wrong_codes.find(asker);
    // Tested before the code is compared, which is why a barred asker is refused the right code
    // too.
    if (tries != w->wrong_codes.end() && tries->second >= timings_.wrong_codes_per_asker) return std::nullopt;
    if (req->code.size() == w->card.numeric_code.size() && qc::quick_share_codes_equal(req->code, w->card.numeric_code))
      return w->card.payload;
    if (tries == w->wrong_codes.end()) {
      // The cap bounds the table when wrong codes come from many addresses. A new asker beyond it
      // is refused without an entry, while those already listed keep their remaining tries.
      if (w->wrong_codes.size() >= timings_.max_code_askers) return std::nullopt;
      tries = w->wrong_codes.emplace(std::string(asker), 0).first;
    }
    // True only for the try that reaches the limit, so the warning is logged once per asker. With
    // a limit of 3, the third wrong code sets it and a fourth is turned away above.
    barred = ++tries->second >= timings_.wrong_codes_per_asker;
    return std::nullopt;
  });
  if (barred) log::warn(kLog, "a device sent too many wrong quick-share codes — it is refused until this window ends");
  if (!payload) return std::nullopt;
  // Answering does not spend the window: the asker still has to come back with a hello that proves
  // the card.
  auto line_out = qc::encode_quick_code_message(qc::QuickCodeOffer{1, std::move(*payload)});
  if (!line_out) return std::nullopt;
  log::debug("qv::wire::ble", "quick-share code matched an armed window — payload sent");
  return std::move(*line_out);
}

boost::asio::awaitable<void> QuickShareService::serve_quick_pairing(std::unique_ptr<ports::RawStream> stream,
                                                                    std::string first_line) {
  std::optional<std::string> peer_addr;
  if (auto p = stream->peer_addr()) peer_addr = ports::SocketAddr{p->ip, ports_.control_port}.to_string();
  // The wire takes the line over as its pending first input, so the proof check needs a copy of
  // its own.
  auto hello = first_line;
  auto wire = pairing::stream_pairing_wire(std::move(stream), std::move(first_line));
  (void)co_await serve_quick_wire(std::move(wire), std::move(hello), std::move(peer_addr));
}

boost::asio::awaitable<std::optional<std::string>> QuickShareService::serve_quick_wire(
    std::shared_ptr<pairing::PairingWire> wire, std::string hello_line, std::optional<std::string> peer_addr) {
  // Keeps the service alive across the waits below, whatever its owner does meanwhile.
  auto self = shared_from_this();
  const auto now = clock_.unix_ms();
  auto decoded = wp::nearby_pairing_line_codec(hello_line);
  const auto* hello = decoded ? std::get_if<wp::NearbyPairHello>(&*decoded) : nullptr;
  // The window's engine answers one handshake and the window is spent by it,
  // but only for a hello that proves the card: one line from any host must
  // not take a shown code down.
  bool unproven = false;
  auto taken = armed_.with([&](std::optional<QuickWindow>& w) -> std::shared_ptr<pairing::SharedEngine> {
    if (!w || now >= w->card.expires_at_ms || !w->engine) return nullptr;
    // The proof covers the pairing id, the sender's ephemeral key and the mode, so one lifted from
    // another hello does not match when any of these differ.
    if (!hello || hello->mode != pairing::pairing_mode_text(pairing::PairingMode::QuickSend) || !hello->quick_proof ||
        !wp::hello_proof_matches(w->hello_key, hello->pairing_id, hello->s_eph_pub, hello->mode, *hello->quick_proof)) {
      unproven = true;
      return nullptr;
    }
    // Engine and window are taken in one locked step, so of two proving hellos that arrive
    // together only one gets the engine. The other finds an empty slot.
    auto engine = std::exchange(w->engine, nullptr);
    w.reset();
    return engine;
  });
  if (unproven) {
    log::debug(kLog, "a quick-send hello does not prove the shown card — the window stays armed");
    co_return std::nullopt;
  }
  if (!taken) {
    log::debug(kLog, "a quick-send hello reached no armed window — dropping it");
    co_return std::nullopt;
  }
  // The window is spent: its token and beacon go off the air, and the
  // identity beacon comes back.
  if (ports_.ble) ports_.ble->withdraw_token();
  stop_beacon();
  if (auto l = listener()) l->on_disarmed(QuickShareDisarmReason::Consumed);
  auto session = std::move(taken);
  std::string window_id;
  auto peer = co_await pairing_->serve_with_engine(session, std::move(wire), peer_addr);
  if (peer) co_return peer;
  std::optional<wp::AbortReasonKind> reason;
  {
    // The engine is read under its session lock, and the block ends before the failure is
    // reported, so the listener is not called with that lock held.
    auto g = co_await session->lock.lock();
    reason = session->engine.abort_reason();
    window_id = session->engine.pairing_id_text();
  }
  // Goes through report_failed because this side's user may have refused the words, in which case
  // the confirm has already given the answer.
  report_failed(window_id, reason);
  co_return std::nullopt;
}

void QuickShareService::stop() {
  disarm(QuickShareDisarmReason::Cancelled);
  // Done even if no window was armed, which also clears a token whose window has already left the
  // slot.
  if (ports_.ble) ports_.ble->withdraw_token();
  stop_beacon();
  auto rt = runtime_.lock();
  if (!rt) return;
  // Pairings parked on the word compare are torn down with the window.
  auto ids = rt->block_on([](std::shared_ptr<pairing::LivePairingState> state) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& [id, entry] : state->snapshot_inflight_pairings()) {
      auto g = co_await entry->session->lock.lock();
      // Picks only quick-send handshakes that wait for the user's compare. Ordinary nearby
      // pairings and handshakes still exchanging messages are left to run.
      if (entry->session->engine.mode() == pairing::PairingMode::QuickSend && entry->session->engine.waiting_for_user())
        out.push_back(id);
    }
    co_return out;
  }(pairing_->state()));
  if (!ids) return;
  // The cancels run after the coroutine has let go of every session lock. One that fails is logged
  // and the rest still get their turn.
  for (const auto& id : *ids) {
    if (auto s = pairing_->cancel_pairing(id); !s)
      log::warn(kLog, "a window parked on the compare could not be torn down", {{"error", s.error().text}});
  }
}

}  // namespace qv::quick_share
