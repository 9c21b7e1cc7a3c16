// CoreState: the shell's one state record, created empty before the event
// loop runs and never replaced. Every field sits behind its own mutex, named
// after the field plus " lock". "session lock" is the outermost lock of the
// program: the core never calls back into a CoreState lock while holding one
// of its own.
//
// The listener slots only keep the shell's listener objects alive (the core's
// own slot holds the second reference), so they hold them type-erased.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/domain/named_mutex.h"

namespace qv::session {
class CoreSession;
struct LiveEnrollOffer;
}

namespace qv::desktop {

// What the shell keeps of one send session it created (send_sessions.h).
struct SendEntry;
// The running receiver, as start_receiver keeps it (send_sessions.h).
struct ShellReceiver;
// One LAN-discovered peer, as the LAN-discovery listener keeps it.
struct LanPeerEntry;

// The incoming session ids the receive listeners have reported and whose
// sessions have not ended yet; shared with those listeners.
using RecvSessions = NamedMutex<std::set<std::string>>;
using LanPeers = NamedMutex<std::map<std::string, std::shared_ptr<LanPeerEntry>>>;

struct CoreState {
  CoreState();
  ~CoreState();
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  NamedMutex<std::shared_ptr<session::CoreSession>> session{"session lock"};
  NamedMutex<std::optional<std::filesystem::path>> app_dir{"app_dir lock"};
  NamedMutex<std::map<std::string, std::shared_ptr<SendEntry>>> send{"send lock"};
  NamedMutex<std::shared_ptr<ShellReceiver>> receiver{"receiver lock"};
  std::shared_ptr<RecvSessions> recv_sessions;
  std::shared_ptr<LanPeers> peers;
  NamedMutex<bool> discovering{"discovering lock", false};
  // The LAN enrollment offer start_enrollment_offer last started; shared with
  // the core's live offer, and the last holder's drop stops it.
  NamedMutex<std::shared_ptr<session::LiveEnrollOffer>> enroll_offer{"enroll_offer lock"};
  NamedMutex<std::string> ble_visibility{"ble_visibility lock", "everyone"};

  NamedMutex<std::shared_ptr<void>> discovery_listener{"discovery_listener lock"};
  NamedMutex<std::shared_ptr<void>> nearby_discovery_listener{"nearby_discovery_listener lock"};
  NamedMutex<std::shared_ptr<void>> ble_discovery_listener{"ble_discovery_listener lock"};
  NamedMutex<std::shared_ptr<void>> enroll_listener{"enroll_listener lock"};
  NamedMutex<std::shared_ptr<void>> pairing_listener{"pairing_listener lock"};
  NamedMutex<std::shared_ptr<void>> nearby_visibility_listener{"nearby_visibility_listener lock"};
  NamedMutex<std::shared_ptr<void>> unified_device_listener{"unified_device_listener lock"};
  NamedMutex<std::shared_ptr<void>> roster_change_listener{"roster_change_listener lock"};
  NamedMutex<std::shared_ptr<void>> friend_event_listener{"friend_event_listener lock"};
  NamedMutex<std::shared_ptr<void>> offer_listener{"offer_listener lock"};
  NamedMutex<std::shared_ptr<void>> clipboard_listener{"clipboard_listener lock"};

  // new_core's single flight: while one call opens the core, later calls wait
  // for it instead of opening the data folder a second time.
  struct OpenGate {
    std::mutex mutex;
    std::condition_variable done;
    bool opening = false;
  } open_gate;
};

// A clone of the core handle, taken under "session lock" only; nullptr before
// the first successful new_core.
std::shared_ptr<session::CoreSession> session_handle(const CoreState& state);

// The process-wide quit-on-close flag: new_core sets it from the data
// folder's "quit-on-close" marker; the window-event handler reads it.
bool quit_on_close();
void set_quit_on_close(bool on);

}  // namespace qv::desktop
