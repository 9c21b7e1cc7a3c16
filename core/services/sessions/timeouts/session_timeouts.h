// SessionTimeouts: every bound a send or receive session waits by, in one
// value. Sessions read their bounds from the value they were given, so a test
// hands in shorter ones and never waits a real bound. The defaults are the
// system's.
#pragma once

#include <chrono>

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
};

}  // namespace qv::sessions
