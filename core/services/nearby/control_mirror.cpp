/*
 * Keeps a short, bounded list of control wires behind one lock. Null wires are never stored, and
 * readers get a snapshot, so they can use the wires without holding the lock.
 */
#include "core/services/nearby/control_mirror.h"

#include <utility>

#include "core/obs/log.h"

namespace qv::nearby {

ControlMirror::ControlMirror(std::shared_ptr<ports::ControlTransport> control_wire, MirrorWireKind kind) {
  if (control_wire) wires_.with([&](auto& w) { w.push_back(MirrorWire{std::move(control_wire), kind}); });
}

bool ControlMirror::add_wire(std::shared_ptr<ports::ControlTransport> wire, MirrorWireKind kind) {
  if (!wire) return false;
  // The size check and the append share one lock hold; otherwise two callers that both saw three
  // wires could both append and end with five.
  const bool kept = wires_.with([&](auto& w) {
    if (w.size() >= kMaxWires) return false;
    w.push_back(MirrorWire{std::move(wire), kind});
    return true;
  });
  if (!kept) {
    log::debug("qv::svc::nearby", "control mirror is full — the extra wire is dropped",
               {{"kind", static_cast<unsigned>(kind)}});
  }
  return kept;
}

std::vector<MirrorWire> ControlMirror::wires() const {
  return wires_.with([](const auto& w) { return w; });
}

std::size_t ControlMirror::wire_count() const {
  return wires_.with([](const auto& w) { return w.size(); });
}

}  // namespace qv::nearby
