// SessionTimeouts: every bound a send or receive session waits by, in one
// value. Sessions read their bounds from the value they were given, so a test
// hands in shorter ones and never waits a real bound. The defaults are the
// system's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace qv::sessions {

struct SessionTimeouts {
  using ms = std::chrono::milliseconds;

  // --- Session handshake (sender) ---
  ms hello_ack_wait{60'000};      // the session-ack after a session-hello
  ms probe_ack_wait{20'000};      // the probe-ack after a probe-proof

  // --- Committed offsets and delivery confirmation (sender) ---
  ms committed_offset_wait{10'000};  // the "progress" answer to a progress-query
  ms progress_poll_wait{500};        // one progress poll of the completion phase
  ms progress_deadline{10'000};      // blocks still uncommitted after the last frame
  ms verify_wait{10'000};            // "file-verified" once every block is committed
  ms unknown_delivery_wait{120'000}; // a delivery the control wire left unconfirmed
  ms unknown_delivery_step{1'000};   // between progress polls while it stays unknown

  // --- Block stream and send start (sender) ---
  ms cancel_check{250};          // cancel and pause watchers, and the paused poll
  ms stale_claim_retry{1'000};   // between re-sends of a stream the peer still holds
  ms stale_claim_window{65'000}; // how long such a stale claim is retried
  ms flap_window{30'000};        // failed opens of one class counted together
  ms peer_cancel_wait{2'000};    // a refused upload waits this long for the receiver's cancel
  // Files of a LAN send uploading or waiting for their verdict at once, and
  // their bytes (a larger file still goes alone).
  std::size_t files_in_flight = 32;
  std::size_t bytes_in_flight = std::size_t{64} << 20;

  // --- Receiver lifecycle and control accept (receiver) ---
  ms accept_tick{200};           // each accept wait, so stop and re-bind are seen
  ms rebind_backoff_first{1'000};  // after the immediate first re-bind attempt
  ms rebind_backoff_cap{8'000};    // the back-off doubles up to this

  // --- Control connection accept and admission (receiver) ---
  ms opening_line_wait{60'000};  // each line read before a connection is routed
  ms admission_line_wait{60'000};  // the session-hello of an admitted connection
  ms hello_replay_window{300'000};  // a session id seen again inside it is refused
  ms rotation_transition_window{60'000};  // the old account key still admits after rotation

  // --- Receiver control loop (receiver) ---
  ms receive_idle{120'000};      // no new committed byte
  ms blocked_watch{120'000};     // blocked without progress
  ms receive_pass{50};           // one pass's line wait
  ms receive_pause_deadline{3'600'000};  // a paused receive

  // --- Path pick (sender) ---
  ms candidates_wait{15'000};     // the peer's "candidates" after ours
  ms negotiation{120'000};        // the whole lane negotiation, from the offer set on
  ms consent_wait{30'000};        // the user's internet-consent answer
  ms choice_wait{30'000};         // the user's path choice
  ms counter_offer_cap{30'000};   // at most this long to confirm a peer's counter-offer
  ms probe_candidate{4'000};      // one LAN candidate: connect and probe answer together

  // --- Blocked hold (sender) ---
  ms blocked_hold{120'000};       // a file held blocked before it fails
  ms heal_backoff_first{1'000};   // the first heal attempt of a hold
  ms heal_backoff_cap{30'000};
  std::uint32_t heal_backoff_factor = 3;  // each attempt after it waits this many times longer
  std::uint32_t heal_attempts_max = 5;  // then only a decision or the hold's end

  // --- Control mirror and LAN watcher (nearby) ---
  ms mirror_silence{30'000};       // an active wire's silence while another is alive
  ms mirror_silence_ble{90'000};   // the same when some wire is a BLE one
  ms mirror_silence_override{0};   // 0: the two above
  ms mirror_death_window{30'000};  // a wire's deaths counted together
  // The relay wire, the last way to the peer, waits this long for the peer's
  // next line after the server reported the peer offline (its signalling
  // re-registers after a dropped connection within about two attempts).
  ms mirror_peer_offline{20'000};
  ms lan_watch_base{2'000};        // the LAN watcher's first wait, and its short nap
  ms lan_watch_cap{30'000};        // its back-off doubles up to this
  ms lan_watch_idle{5'000};        // its wait while a LAN wire is alive
  ms candidate_freshness{120'000}; // the peer's LAN candidates count as fresh

  // --- Parked sends (sender) ---
  ms parked_retry_window{3'600'000};  // a failed send stays retryable this long

  // --- Consent cards (receiver) ---
  ms consent_ttl{1'800'000};       // an unanswered card, once the peer's row closes
  ms consent_evict_age{120'000};   // under pressure, cards this old are evicted
  std::size_t consent_cap = 256;   // open cards of one core
  std::size_t consent_per_claimant = 8;  // undecided cards of one claimant
};

// The wait before the next heal attempt of a hold that has made `attempts`:
// heal_backoff_first times factor^attempts, at most heal_backoff_cap (with
// the defaults 1, 3, 9, 27, then 30 s).
SessionTimeouts::ms heal_backoff(std::uint32_t attempts, const SessionTimeouts& t);
// Whether a hold has used all its heal attempts.
inline bool heal_exhausted(std::uint32_t attempts, const SessionTimeouts& t) { return attempts >= t.heal_attempts_max; }

// Calls `f(name, member)` for every bound, in declaration order: the names a
// timeouts file uses (each member's own name).
template <class T, class F>
  requires std::is_same_v<std::remove_const_t<T>, SessionTimeouts>
void for_each_bound(T& t, F&& f) {
#define QV_BOUND(m) f(std::string_view(#m), t.m)
  QV_BOUND(hello_ack_wait); QV_BOUND(probe_ack_wait);
  QV_BOUND(committed_offset_wait); QV_BOUND(progress_poll_wait); QV_BOUND(progress_deadline);
  QV_BOUND(verify_wait); QV_BOUND(unknown_delivery_wait); QV_BOUND(unknown_delivery_step);
  QV_BOUND(cancel_check); QV_BOUND(stale_claim_retry); QV_BOUND(stale_claim_window); QV_BOUND(flap_window);
  QV_BOUND(peer_cancel_wait);
  QV_BOUND(files_in_flight); QV_BOUND(bytes_in_flight);
  QV_BOUND(accept_tick); QV_BOUND(rebind_backoff_first); QV_BOUND(rebind_backoff_cap);
  QV_BOUND(opening_line_wait); QV_BOUND(admission_line_wait); QV_BOUND(hello_replay_window);
  QV_BOUND(rotation_transition_window);
  QV_BOUND(receive_idle); QV_BOUND(blocked_watch); QV_BOUND(receive_pass); QV_BOUND(receive_pause_deadline);
  QV_BOUND(candidates_wait); QV_BOUND(negotiation); QV_BOUND(consent_wait); QV_BOUND(choice_wait);
  QV_BOUND(counter_offer_cap); QV_BOUND(probe_candidate);
  QV_BOUND(blocked_hold); QV_BOUND(heal_backoff_first); QV_BOUND(heal_backoff_factor); QV_BOUND(heal_backoff_cap);
  QV_BOUND(heal_attempts_max);
  QV_BOUND(mirror_silence); QV_BOUND(mirror_silence_ble); QV_BOUND(mirror_silence_override);
  QV_BOUND(mirror_death_window); QV_BOUND(mirror_peer_offline);
  QV_BOUND(lan_watch_base); QV_BOUND(lan_watch_cap); QV_BOUND(lan_watch_idle);
  QV_BOUND(candidate_freshness);
  QV_BOUND(parked_retry_window);
  QV_BOUND(consent_ttl); QV_BOUND(consent_evict_age); QV_BOUND(consent_cap); QV_BOUND(consent_per_claimant);
#undef QV_BOUND
}

}  // namespace qv::sessions
