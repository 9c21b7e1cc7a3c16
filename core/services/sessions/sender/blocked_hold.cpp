/*
 * Two halves work together through the session's blocked mark and hold deadline: hold waits until
 * a data path opens, and withdraw_block_if_held clears both fields once a block has landed. On
 * entry hold fixes the deadline, announces the pause if no mark is set, then loops over cancel
 * check, deadline check, wait, decision and ladder walk. The guidance registry carries guided
 * steps out of the loop and brings back decisions and the count of heal attempts. The free helpers
 * choose the guided step and sort or word the errors.
 */
#include "core/services/sessions/sender/blocked_hold.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/sessions/guidance/service/path_switch.h"

namespace qv::sessions {

namespace asio = boost::asio;

namespace detail_blocked_hold {

constexpr std::string_view kHoldTarget = "qv::sessions::sender";
using SK = SessionErrorKind;

template <class F>
void tell_listener(SenderSession& s, F fn) {
  if (s.listener) run_blocking([&] { fn(*s.listener); });
}

// Splits the reasons in two: for these the cause lies with the peer, while blocked_step answers
// the others with Enable on this device's lowest lane.
bool by_peer(std::string_view reason) {
  return reason == blocked_reason::kPeerAway || reason == blocked_reason::kPeerPaused;
}

// Lanes and data classes share their numbering, hence the cast; a class above the server one is
// clamped to ServerP2p so that no undefined lane value arises.
GuidedLane lane_of_class(std::uint8_t cls) {
  return cls <= kDataClassServerP2p ? static_cast<GuidedLane>(cls) : GuidedLane::ServerP2p;
}

GuidedStep unassisted(GuidedLane lane, GuidedAction action, const std::optional<NegotiationView>& view) {
  GuidedStep step;
  step.lane = lane;
  step.action = action;
  step.mechanism = GuidedMechanism::Unassisted;
  if (view) step.peer_name = view->peer_name;
  return step;
}

// The "blocked" step raised when the hold starts.
GuidedStep blocked_step(const std::vector<GuidedLane>& lanes, bool consent_pending, bool usable,
                        std::string_view reason, const std::optional<NegotiationView>& view) {
  // The lowest lane is the smallest enum value among the session's rungs; min_element must not be
  // dereferenced on an empty list, so that case falls back to ServerP2p.
  const GuidedLane lowest = lanes.empty() ? GuidedLane::ServerP2p : *std::min_element(lanes.begin(), lanes.end());
  const bool peer = by_peer(reason);
  // Consent comes first, but not when this device's own network or radio is what blocks: an
  // agreement to use the internet would not help while it is off.
  if (consent_pending && (usable || peer)) return unassisted(GuidedLane::ServerP2p, GuidedAction::ConsentInternet, view);
  if (!peer) return unassisted(lowest, GuidedAction::Enable, view);
  // For a peer reason the step offers the first lane of the view that differs from the lowest.
  // With LanDirect lowest and a view of LanDirect, ServerP2p, that is ServerP2p: ConsentInternet
  // if consent was not asked yet, SwitchTo if it was granted.
  std::optional<GuidedLane> alt;
  if (view) {
    for (GuidedLane l : view->lanes) {
      if (l != lowest) {
        alt = l;
        break;
      }
    }
  }
  if (!alt) return unassisted(lowest, GuidedAction::Retry, view);
  // The view can be dereferenced from here on, because alt is set only when there is one.
  if (view->internet_consent == InternetConsent::NotAsked && *alt == GuidedLane::ServerP2p) {
    return unassisted(GuidedLane::ServerP2p, GuidedAction::ConsentInternet, view);
  }
  if (*alt == GuidedLane::PeerWifi && view->wifi_role) {
    return unassisted(*alt, *view->wifi_role == WifiRole::Host ? GuidedAction::Host : GuidedAction::Join, view);
  }
  return unassisted(*alt, GuidedAction::SwitchTo, view);
}

// Any state other than DeclinedHere is put down to the peer, so callers must have ruled out Open
// first.
SessionError declined(NegotiationState who) {
  return session_error_from_core(
      guidance::declined_error(who == NegotiationState::DeclinedHere ? guidance::Decliner::Local : guidance::Decliner::Peer));
}

// Goes by the rendered text, not the error kind, so the "connection lost" prefix is part of the
// contract: rewording it would make the loop retry errors that should end the file.
bool is_connection_lost(const SessionError& e) {
  return session_error_into_core(e).text.starts_with("connection lost");
}

}  // namespace detail_blocked_hold

SenderBlockedHold::SenderBlockedHold(BlockedHoldPorts ports) : ports_(std::move(ports)) {}

GuidanceRegistry& SenderBlockedHold::guidance() const {
  return ports_.guidance ? *ports_.guidance : GuidanceRegistry::global();
}

// The walk's error is left unnamed and unused; the file ends with the hold's own error. The file
// id is taken by value so it lives in the coroutine frame across the waits.
asio::awaitable<SessionResult<AdoptedStream>> SenderBlockedHold::hold(SenderSession& s, DataSupervisor& sup,
                                                                      std::string file_id_text, SessionError) {
  using namespace detail_blocked_hold;
  using namespace asio::experimental::awaitable_operators;
  GuidanceRegistry& reg = guidance();
  const WaitClock& clock = *ports_.clock;
  const std::string& id = s.session_id_text;
  const SessionTimeouts& t = s.timeouts;

  const std::uint64_t now0 = clock.mono_ms();
  auto [mark, deadline] = s.state.with([&](SenderSessionState& st) {
    // Set only when absent: a stream adopted and lost again before a block landed comes back to
    // the time left, not to a fresh wait.
    if (!st.hold_deadline_ms) st.hold_deadline_ms = now0 + static_cast<std::uint64_t>(t.blocked_hold.count());
    return std::pair(st.blocked_mark, *st.hold_deadline_ms);
  });

  std::vector<GuidedLane> lanes;
  bool has_internet = false;
  bool has_local = false;
  for (const auto& r : sup.rungs()) {
    const auto cls = static_cast<std::uint8_t>(r->rung_class());
    lanes.push_back(lane_of_class(cls));
    (cls == kDataClassServerP2p ? has_internet : has_local) = true;
  }
  const bool consent_pending =
      reg.internet_needs_consent(id, sup.current_data_class() == kDataClassServerP2p, has_internet);

  std::string reason;
  if (mark) {
    // A mark means the peer and the listener were already told, so a return to the same hold keeps
    // the first reason and skips the notices.
    reason = *mark;
  } else {
    const bool radio_off = ports_.direct_radio_off && ports_.direct_radio_off();
    const platform::NetCostClass cost = ports_.network_cost ? ports_.network_cost() : platform::current_network_cost();
    const bool usable = static_cast<std::uint8_t>(cost) < 2;
    // A local rung decides by the radio alone, even when the internet is off too. Without one,
    // internet-off needs a server rung and an unusable network; an empty rung set gives peer-away.
    if (has_local) {
      reason = std::string(radio_off ? blocked_reason::kWifiOff : blocked_reason::kPeerAway);
    } else {
      reason = std::string(has_internet && !usable ? blocked_reason::kInternetOff : blocked_reason::kPeerAway);
    }
    wires::ControlMessage paused = wires::Paused{id, reason};
    // Sent before any state changes: if the peer cannot be told, the file fails with no mark set
    // and no blocked event raised.
    const Status told = co_await s.control->send(std::move(paused));
    if (!told) {
      reg.clear_failed_lanes(id);
      log::info(kHoldTarget, "transfer blocked with no live control wire left — the peer's session is unreachable",
                {{"session", id.substr(0, 8)}, {"reason", reason}});
      co_return std::unexpected(SessionError(SK::ConnectionLost, std::string(kPausedNoWire)));
    }
    log::info(kHoldTarget, "transfer blocked: every allowed path is gone, holding the committed offset",
              {{"session", id.substr(0, 8)}, {"reason", reason}});
    set_session_state(s, SessionState::Resuming);
    tell_listener(s, [&](SendListener& l) { l.on_transfer_blocked(id, reason, reason == blocked_reason::kPeerAway); });
    reg.set_pair_lanes(id, lanes);
    if (ports_.request_peer_wifi_enable) ports_.request_peer_wifi_enable(lanes);
    if (reason == blocked_reason::kWifiOff) reg.set_internet_why(id, InternetWhy::WifiOff);
    // The view is read after the pair's lanes and the Wi-Fi reason were stored, so the step builds
    // on the registry as updated here.
    reg.raise_step(id, blocked_step(lanes, consent_pending, usable, reason, reg.negotiation_view(id)), "blocked");
    s.state.with([&](SenderSessionState& st) { st.blocked_mark = reason; });
  }

  // Leaves the blocked mark and the deadline in place on purpose: an open path proves nothing
  // until a block lands, and withdraw_block_if_held needs the mark to send "resumed".
  auto adopt = [&](AdoptedStream a) {
    log::debug(kHoldTarget, "block: path restored, resumed withheld until a block lands",
               {{"class", sup.current_data_class()}, {"reason", reason}});
    set_session_state(s, SessionState::Active);
    return SessionResult<AdoptedStream>(std::move(a));
  };
  bool exhausted_told = false;

  for (;;) {
    if (auto c = check_not_cancelled(s)) co_return std::unexpected(*c);
    if (clock.mono_ms() >= deadline) {
      const auto state = reg.guidance_state_of(id);
      // With no decision against the transfer the wait itself is the cause; otherwise the decline
      // is reported even though the deadline ended the hold.
      if (!state || *state == NegotiationState::Open) {
        co_return std::unexpected(SessionError(SK::Transport, std::string(kWaitedTooLong) + reason));
      }
      co_return std::unexpected(declined(*state));
    }
    const std::uint32_t attempts = reg.heal_attempts_of(id).value_or(0);
    const bool exhausted = heal_exhausted(attempts, t);
    std::uint64_t backoff_ms = static_cast<std::uint64_t>(heal_backoff(attempts, t).count());
    // Pending consent keeps the heals going past the limit; otherwise the user gets one Retry
    // step, and the flag stops later rounds from raising it again.
    if (exhausted && !consent_pending) {
      if (!exhausted_told) {
        exhausted_told = true;
        const auto view = reg.negotiation_view(id);
        GuidedLane lane = GuidedLane::ServerP2p;
        if (view && view->chosen_lane) {
          lane = *view->chosen_lane;
        } else if (view && !view->lanes.empty()) {
          lane = *std::min_element(view->lanes.begin(), view->lanes.end());
        }
        if (reg.raise_step(id, unassisted(lane, GuidedAction::Retry, view), "heal exhausted")) {
          obs::bump("guidance.heals_exhausted");
        }
      }
      // From here the timer only paces the loop; its expiry no longer starts a walk.
      backoff_ms = static_cast<std::uint64_t>(t.heal_backoff_cap.count());
    }

    // A decision landing between the two reads skips the wait.
    const auto before = reg.negotiation_flags(id);
    // The waiter must exist before the second read. A retry requested between the reads makes the
    // flags differ, and one requested later wakes the waiter, so neither is slept through.
    SharedWake wake = reg.negotiation_wake(id);
    auto waiter = wake->waiter();
    const auto after = reg.negotiation_flags(id);
    const auto same = [](const std::optional<NegotiationFlags>& a, const std::optional<NegotiationFlags>& b) {
      if (a.has_value() != b.has_value()) return false;
      return !a || (a->lane_chosen == b->lane_chosen && a->not_open == b->not_open &&
                    a->retry_requested == b->retry_requested);
    };
    bool decide = !same(before, after);
    if (!decide) {
      const std::uint64_t now = clock.mono_ms();
      const std::uint64_t backoff_end = now + backoff_ms;
      // The index follows the operand order: 0 is the deadline, 1 the back-off, 2 a wake from the
      // registry.
      auto won = co_await (clock.sleep_until(deadline) || clock.sleep_until(backoff_end) || waiter.woken());
      if (won.index() == 0) continue;  // the deadline: step 1 ends the file
      if (won.index() == 1) {
        if (exhausted && !consent_pending) continue;  // only a decision or the deadline ends it now
        // Counted before the walk, so a walk that fails lengthens the next wait. Heals started by
        // a decision are not counted.
        reg.bump_heal_attempts(id);
        obs::bump("guidance.heal_attempts");
        wake->notify();
      } else {
        decide = true;
      }
    }
    if (decide) {
      const Decision d = reg.take_decision(id);
      if (const auto* no = std::get_if<DeclinedBy>(&d)) co_return std::unexpected(declined(no->who));
      if (const auto* lane = std::get_if<GuidedLane>(&d)) {
        // The failed lanes as they stood: a switch that cannot be written empties them.
        const auto view = reg.negotiation_view(id);
        // Copied, because the failed send below changes the registry's list.
        const std::vector<GuidedLane> failed = view ? view->failed_lanes : std::vector<GuidedLane>{};
        const bool delivered = co_await guidance::send_path_switch(
            *s.control, guidance::new_path_switch(*lane, guidance::SwitchReason::UserChoice), id, reg);
        if (!delivered) {
          const bool other = std::any_of(failed.begin(), failed.end(), [](GuidedLane l) { return l != GuidedLane::PeerWifi; });
          // A non-empty list implies a view, which is what makes the dereference below valid.
          if (failed.empty()) co_return std::unexpected(SessionError(SK::ConnectionLost, std::string(kSwitchNoWire)));
          if (!other && view->internet_consent != InternetConsent::Granted) {
            if (reason == blocked_reason::kWifiOff) reg.set_internet_why(id, InternetWhy::WifiOff);
            reg.raise_step(id, unassisted(GuidedLane::ServerP2p, GuidedAction::ConsentInternet, view), "control rehome");
          }
        }
        // Tried even after an undelivered switch, as long as some lane had failed before; only an
        // empty list ends the file above.
        auto up = co_await sup.upgrade_data_rung(s, file_id_text, static_cast<std::uint8_t>(*lane), false);
        if (up) co_return adopt(std::move(*up));
        if (up.error().kind == SK::SendCancelled || is_connection_lost(up.error())) co_return std::unexpected(up.error());
        log::info(kHoldTarget, "the lane the user picked would not open; falling back to the ranked ladder",
                  {{"session", id.substr(0, 8)}});
      }
    }
    // Reached when the back-off ran out, after a wake that named no lane, or when the picked lane
    // did not open. Errors other than a cancel or a lost connection go round again.
    auto healed = co_await sup.supervise_data_rungs(s, file_id_text);
    if (healed) co_return adopt(std::move(*healed));
    if (healed.error().kind == SK::SendCancelled || is_connection_lost(healed.error())) {
      co_return std::unexpected(healed.error());
    }
  }
}

// Must run after a block landed, not after a stream was adopted. Repeated calls are harmless,
// since only the first finds the mark.
asio::awaitable<void> withdraw_block_if_held(SenderSession& s, std::uint64_t landed_offset) {
  using namespace detail_blocked_hold;
  // Mark and deadline are read and cleared in one step, before the send suspends, so a second call
  // cannot send "resumed" twice and a later hold starts with a full wait.
  const bool held = s.state.with([](SenderSessionState& st) {
    const bool was = st.blocked_mark.has_value();
    st.blocked_mark.reset();
    st.hold_deadline_ms.reset();
    return was;
  });
  if (!held) co_return;
  wires::ControlMessage resumed = wires::Resumed{s.session_id_text};
  const Status sent = co_await s.control->send(std::move(resumed));
  log::info(kHoldTarget, "block withdrawn: a block landed, resumed sent to the peer",
            {{"session", s.session_id_text.substr(0, 8)}, {"sent", sent.has_value()}});
  // The listener is told even if the send failed: the block has landed either way, and the result
  // only goes to the log.
  tell_listener(s, [&](SendListener& l) { l.on_transfer_resumed(s.session_id_text, landed_offset); });
}

}  // namespace qv::sessions
