// The LAN probe of a send session: candidates are dialled as LAN control
// lines and proved with the session's probe handshake.
#pragma once

#include <memory>

#include "core/domain/crypto/secret_bytes.h"
#include "core/platform/wait_clock.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/transports/lan/lan_names.h"

namespace qv::sessions::guidance {

// A probe context for `session_id` under `session_key`; each candidate gets
// `timeouts.probe_candidate` on `clock` across the dial and the handshake.
nearby::ProbeContext session_probe_context(SessionId session_id, const crypto::SecretBytes& session_key,
                                           const SessionTimeouts& timeouts, const WaitClock& clock = system_wait_clock(),
                                           lan::LanTimeouts lan_timeouts = {});

}  // namespace qv::sessions::guidance
