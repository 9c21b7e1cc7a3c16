#pragma once
// The control mirror a receiving session talks through: its sealed rung as
// the first wire, registered with the receiver before the session answers the
// sender's candidates, so the sender's probe line (sealed under the same
// session) joins it as the standby LAN wire.

#include <memory>

#include "core/platform/wait_clock.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::nearby {

std::shared_ptr<ControlMirror> receive_session_mirror(const std::shared_ptr<KexRung>& rung,
                                                      const ports::ControlTransport& lane,
                                                      const sessions::SessionId& sid, const WaitClock& clock,
                                                      const sessions::AdmissionContext& receiver);

}  // namespace qv::nearby
