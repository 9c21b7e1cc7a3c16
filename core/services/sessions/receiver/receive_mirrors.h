// The control mirrors of this receiver's live sessions, by session id. When
// the sender's LAN watcher reaches this device on a new LAN line and proves
// the session on it, the control listener hands that line to the session's
// mirror as a LAN wire instead of closing it.
//
// Thread-safe: "receive mirrors" is taken only to look up or store.
#pragma once

#include <map>
#include <memory>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/data_rung.h"
#include "core/services/nearby/mirror/control_mirror.h"

namespace qv::sessions {

class ReceiveMirrors {
 public:
  // Replaces an earlier mirror of the session; ended mirrors are pruned.
  void register_mirror(const ports::SessionId& sid, const std::shared_ptr<nearby::ControlMirror>& mirror);
  // Admits `line` into the session's live mirror as a LAN wire; false when
  // the session has none or the mirror is full.
  bool admit_lan(const ports::SessionId& sid, std::shared_ptr<ports::ControlTransport> line);

 private:
  NamedMutex<std::map<ports::SessionId, std::weak_ptr<nearby::ControlMirror>>> mirrors_{"receive mirrors"};
};

}  // namespace qv::sessions
