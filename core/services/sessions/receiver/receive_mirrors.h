// The control mirrors of this receiver's live sessions, by session id. When
// the sender's LAN watcher reaches this device on a new LAN line and proves
// the session on it, the control listener hands that line to the session's
// mirror as a LAN wire instead of closing it.
//
// Thread-safe: "receive mirrors" is taken only to look up or store.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/data_rung.h"
#include "core/services/nearby/mirror/control_mirror.h"

namespace qv::sessions {

// Puts an admitted line under the session's control seal (the session's
// other wires are sealed; a plain line beside them would carry its control
// lines in the clear). Null when the line cannot be sealed.
using SealAdmittedLine =
    std::function<std::shared_ptr<ports::ControlTransport>(std::shared_ptr<ports::ControlTransport> line)>;

class ReceiveMirrors {
 public:
  // Replaces an earlier mirror of the session; ended mirrors are pruned.
  // `seal` may be empty only for a session whose control is not sealed.
  void register_mirror(const ports::SessionId& sid, const std::shared_ptr<nearby::ControlMirror>& mirror,
                       SealAdmittedLine seal = {});
  // Admits `line` (sealed first when the session seals) into the session's
  // live mirror as a LAN wire; false when the session has none, the line
  // cannot be sealed, or the mirror is full.
  bool admit_lan(const ports::SessionId& sid, std::shared_ptr<ports::ControlTransport> line);

 private:
  struct Entry {
    std::weak_ptr<nearby::ControlMirror> mirror;
    SealAdmittedLine seal;
  };
  NamedMutex<std::map<ports::SessionId, Entry>> mirrors_{"receive mirrors"};
};

}  // namespace qv::sessions
