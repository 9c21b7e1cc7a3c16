#pragma once
// The control mirror a receiving session talks through: its sealed line as
// the first wire, registered with the receiver so that the sender's probe
// line (sealed under the same session) joins it as the standby LAN wire:
// before the session answers the candidates when the seal is known by then
// (the key exchange), else as soon as the session's seal is (a paired
// sender's hello), adopting the probe line parked meanwhile.

#include <memory>

#include "core/platform/wait_clock.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/receiver/receive_mirrors.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::nearby {

// The wire kind of a session's first line, from the line it arrived on.
WireKind receive_anchor_kind(const ports::ControlTransport& lane);

std::shared_ptr<ControlMirror> receive_session_mirror(const std::shared_ptr<KexRung>& rung,
                                                      const ports::ControlTransport& lane,
                                                      const sessions::SessionId& sid, const WaitClock& clock,
                                                      const sessions::AdmissionContext& receiver);

// The same over any sealed first line, with the step that seals an admitted one.
std::shared_ptr<ControlMirror> receive_session_mirror(std::shared_ptr<ports::ControlTransport> sealed, WireKind kind,
                                                      const sessions::SessionId& sid, const WaitClock& clock,
                                                      const sessions::AdmissionContext& receiver,
                                                      sessions::SealAdmittedLine seal);

}  // namespace qv::nearby
