/*
 * Moves the results of a finished nearby handshake into the outcome type new_sender_session takes,
 * so that call registers the session; members moved from the context are spent, and the fields for
 * a send still to say hello are not read.
 */
#include "core/services/sessions/sender/nearby_send_resume.h"

namespace qv::sessions {

SendSessionHandle nearby_send_resume_blocking(SendCore& core, NearbySendContext c) {
  CertHandshakeOutcome outcome;
  outcome.control = std::move(c.control);
  outcome.session_id = c.session_id;
  outcome.session_key = std::move(c.transfer_key);
  outcome.peer_device_id = std::move(c.peer_device_id);
  outcome.peer_display_name = std::move(c.peer_display_name);
  outcome.own_eph_pub = c.own_eph_pub;
  outcome.peer_tls_fingerprint = std::move(c.peer_tls_fingerprint);
  outcome.group_release = std::move(c.group_release);
  outcome.data = std::move(c.data);
  outcome.rung = std::move(c.rung);
  return new_sender_session(core, std::move(outcome), std::move(c.listener), c.peer_data_addr);
}

}  // namespace qv::sessions
