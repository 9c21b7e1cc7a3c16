// The registries one running receiver keeps for admission and its receives:
// the running receives by session id, the replay windows of session-hellos,
// and the account-rotation window. Thread-safe; each behind its own lock,
// touched only in short sections without awaits.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/platform/clocks.h"
#include "core/services/sessions/receiver/admission/hello_checks.h"
#include "core/services/sessions/receiver/receive_data_plane.h"
#include "core/services/sessions/receiver/receive_session_record.h"
#include "core/services/sessions/receiver/replay_table.h"

namespace qv::sessions {

class ReceiverRegistries {
 public:
  explicit ReceiverRegistries(const Clock& clock = system_clock()) : driver_window(clock), hello_window(clock) {}

  // Adds (or replaces) the running receive of `record`'s session.
  void put_session(std::shared_ptr<ReceiveSessionRecord> record);
  std::shared_ptr<ReceiveSessionRecord> find_session(const std::string& session_id_text) const;
  std::size_t session_count() const;

  // Ends a receive: out of the map, then the data plane ends the session. A
  // cancelled receive's partial files go; any other keeps its resumable
  // partials parked under the sender's device id, so a later session resumes.
  void finish_receive_session(ReceiveDataPlane& data, const transfer::SessionIdBytes& sid);

  // The rotation window as admission copies it: none once its deadline has
  // passed (the window is then cleared).
  std::optional<TransitionWindow> current_transition_window(std::int64_t now_ms);
  void open_transition_window(TransitionWindow w);

  ReplayTable driver_window;  // ids the nearby drivers served; admission reads it
  ReplayTable hello_window;   // ids admission (and the drivers) admitted

 private:
  mutable std::mutex sessions_mu_;  // "sessions lock"
  std::map<std::string, std::shared_ptr<ReceiveSessionRecord>> sessions_;
  std::mutex window_mu_;
  TransitionWindow window_;
};

}  // namespace qv::sessions
