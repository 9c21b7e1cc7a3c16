// The WebRTC rung a LAN send keeps beside its LAN rung. Its data channel is
// negotiated on the session's control line, and its host candidates are the
// same LAN's, so it helps only when the LAN data path died while the peer is
// still reached over IP (the control line kept a LAN wire, or runs over the
// relay or a direct Wi-Fi lane). When the LAN went as a whole and only the
// Bluetooth standby still carries the control line, a negotiation there would
// hold the heal for its whole bound and read the session's lines meanwhile:
// the rung then refuses at once, and the send waits for the LAN as a LAN
// send does, its watcher bringing the LAN line and the LAN rung back.
#pragma once

#include <memory>

#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/data_rung.h"

namespace qv::nearby {

// `webrtc` opened only while `control` (the session's control line; a
// control mirror, or a single line) reaches the peer over a wire other than
// Bluetooth. Refused opens fail with Transport "webrtc beside the LAN: the
// control line reaches the peer over Bluetooth alone". A relay rebuild is
// the inner rung's own (it follows a channel that already carried blocks).
std::shared_ptr<ports::DataRung> webrtc_rung_beside_lan(std::shared_ptr<ports::DataRung> webrtc,
                                                        std::shared_ptr<ports::ControlTransport> control);

// Whether `control` reaches the peer over a live wire other than Bluetooth.
bool control_reaches_peer_over_ip(const ports::ControlTransport& control);

}  // namespace qv::nearby
