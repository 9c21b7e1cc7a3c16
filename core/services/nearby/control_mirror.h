// The control mirror of a send: the control wires one session's control lines
// may travel on. It starts with the send's own control wire; the path pick adds
// the connection its LAN probe confirmed, or the control line of a direct Wi-Fi
// link. At most four wires are held; a further one is dropped at once.
//
// Thread-safe: the wire list lives behind "mirror wires lock", taken only to
// copy or append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/control_transport.h"

namespace qv::nearby {

// The kind byte of a mirror wire, higher preferred: 0 BLE, 1 the server relay,
// 2 a direct Wi-Fi link, 3 a LAN control line. The first wire takes its
// anchor's class (anchor_class_of); a probe's LAN connection is 3 and a direct
// Wi-Fi link 2 when added.
using MirrorWireKind = std::uint8_t;
inline constexpr MirrorWireKind kMirrorWireLanProbe = 3;
inline constexpr MirrorWireKind kMirrorWirePeerWifi = 2;

struct MirrorWire {
  std::shared_ptr<ports::ControlTransport> wire;
  MirrorWireKind kind = 0;
};

class ControlMirror {
 public:
  static constexpr std::size_t kMaxWires = 4;

  // Over the send's control wire (which may be null: no wire is listed then).
  ControlMirror(std::shared_ptr<ports::ControlTransport> control_wire, MirrorWireKind kind);

  // Appends a wire while fewer than four are held; true when it was kept.
  bool add_wire(std::shared_ptr<ports::ControlTransport> wire, MirrorWireKind kind);
  // A copy of the wires, first one first.
  std::vector<MirrorWire> wires() const;
  std::size_t wire_count() const;

 private:
  NamedMutex<std::vector<MirrorWire>> wires_{"mirror wires lock"};
};

}  // namespace qv::nearby
