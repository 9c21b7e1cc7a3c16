// The control message kinds that are never sealed and are accepted in the
// clear on a sealed line: they must work before keys exist (probes, reconnect
// and link authentication, link set-up) or carry the seal's own salt.
#pragma once

#include <algorithm>
#include <array>

#include "core/wires/control/control_kind.h"

namespace qv::control_seal {

inline constexpr std::array<wires::ControlKind, 13> kPlaintextKinds = {
    wires::ControlKind::ProbeProof,         wires::ControlKind::ProbeAck,
    wires::ControlKind::Candidates,         wires::ControlKind::UnknownPeer,
    wires::ControlKind::MtuAdv,             wires::ControlKind::SealSalt,
    wires::ControlKind::ReconnectHello,     wires::ControlKind::LinkPing,
    wires::ControlKind::LinkPong,           wires::ControlKind::ReconnectChallenge,
    wires::ControlKind::ReconnectProof,     wires::ControlKind::ReconnectConfirm,
    wires::ControlKind::LinkOpener,
};

constexpr bool is_plaintext_kind(wires::ControlKind k) {
  return std::find(kPlaintextKinds.begin(), kPlaintextKinds.end(), k) != kPlaintextKinds.end();
}

}  // namespace qv::control_seal
