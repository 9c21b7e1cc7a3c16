// Which control message kinds may travel in the clear.
//
// The plaintext set: kinds that are never sealed and are accepted in the clear
// on a sealed line: they must work before keys exist (probes, reconnect and
// link authentication, link set-up) or carry the seal's own salt.
//
// The sealed-only set: kinds that carry secrets (a direct Wi-Fi group's
// passphrase) and so never travel in the clear: a line that is not sealed
// refuses to send or accept them.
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

inline constexpr std::array<wires::ControlKind, 1> kSealedOnlyKinds = {
    wires::ControlKind::PeerWifiCreds,
};

constexpr bool is_sealed_only_kind(wires::ControlKind k) {
  return std::find(kSealedOnlyKinds.begin(), kSealedOnlyKinds.end(), k) != kSealedOnlyKinds.end();
}

static_assert(std::none_of(kSealedOnlyKinds.begin(), kSealedOnlyKinds.end(), is_plaintext_kind),
              "a kind that must be sealed is never in the plaintext set");

}  // namespace qv::control_seal
