// The control mirrors of this receiver's live sessions, by session id. When
// the sender's LAN watcher reaches this device on a new LAN line and proves
// the session on it, the control listener hands that line to the session's
// mirror as a LAN wire instead of closing it.
//
// A paired sender proves its path before it says hello, so its probe line
// can arrive before the session (and its seal) exists: the exchange that
// serves such a session says it expects one (expect_line), and the line is
// parked until the session registers its mirror, which adopts it, or until
// the exchange ends (drop_parked). A proven line nobody expects is not kept.
// At most four lines are parked; the oldest goes first.
//
// Thread-safe: "receive mirrors" is taken only to look up or store.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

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
  static constexpr std::size_t kMaxParked = 4;

  // Replaces an earlier mirror of the session; ended mirrors are pruned. A
  // line parked for the session joins the mirror (sealed first). `seal` may
  // be empty only for a session whose control is not sealed.
  void register_mirror(const ports::SessionId& sid, const std::shared_ptr<nearby::ControlMirror>& mirror,
                       SealAdmittedLine seal = {});
  // Admits `line` (sealed first when the session seals) into the session's
  // live mirror as a LAN wire; false when the line cannot be sealed, the
  // mirror is full, or the session has no mirror yet (the line is parked
  // then when the session's line is expected).
  // `kind` PeerWifi: the line came over a direct Wi-Fi group, and a real LAN
  // line is preferred to it once one comes.
  bool admit_lan(const ports::SessionId& sid, std::shared_ptr<ports::ControlTransport> line,
                 nearby::WireKind kind = nearby::WireKind::Lan);
  // A proven line of `sid` may come before the session's mirror.
  void expect_line(const ports::SessionId& sid);
  // Ends the expectation and lets go of a line parked for `sid` that no
  // session adopted.
  void drop_parked(const ports::SessionId& sid);
  std::size_t parked() const;

 private:
  struct Entry {
    std::weak_ptr<nearby::ControlMirror> mirror;
    SealAdmittedLine seal;
  };
  struct State {
    std::map<ports::SessionId, Entry> mirrors;
    std::set<ports::SessionId> expected;
    std::deque<std::pair<ports::SessionId, std::shared_ptr<ports::ControlTransport>>> parked;
  };
  // Seals and admits outside the lock.
  static bool join(const std::shared_ptr<nearby::ControlMirror>& mirror, const SealAdmittedLine& seal,
                   std::shared_ptr<ports::ControlTransport> line,
                   nearby::WireKind kind = nearby::WireKind::Lan);
  NamedMutex<State> state_{"receive mirrors"};
};

}  // namespace qv::sessions
