/*
 * Tracks running receives and the rotation window under two separate mutexes that are never held
 * together, and calls the data plane only after the sessions lock is released.
 */
#include "core/services/sessions/receiver/receiver_registries.h"

#include "core/domain/crypto/hex.h"

namespace qv::sessions {

void ReceiverRegistries::put_session(std::shared_ptr<ReceiveSessionRecord> record) {
  std::lock_guard lock(sessions_mu_);
  // The move takes effect in the assignment, after the key has been read from record. That key
  // must be the lower-case hex of the session id, since finish_receive_session looks it up in that
  // form.
  sessions_[record->session_id_text] = std::move(record);
}

std::shared_ptr<ReceiveSessionRecord> ReceiverRegistries::find_session(const std::string& id) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t ReceiverRegistries::session_count() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

void ReceiverRegistries::finish_receive_session(ReceiveDataPlane& data, const transfer::SessionIdBytes& sid) {
  std::shared_ptr<ReceiveSessionRecord> removed;
  {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(crypto::hex_lower(sid));
    if (it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
  }
  // An id that is not in the map leaves removed null and so takes the branch that keeps partials.
  if (removed && removed->cancel_requested.load(std::memory_order_acquire)) {
    data.end_session(sid);
  } else {
    data.end_session_keeping_partials(sid);
  }
}

std::optional<TransitionWindow> ReceiverRegistries::current_transition_window(std::int64_t now_ms) {
  std::lock_guard lock(window_mu_);
  if (!window_.kept_devices) return std::nullopt;
  if (now_ms >= window_.deadline_ms) {
    window_.kept_devices.reset();
    return std::nullopt;
  }
  return window_;
}

void ReceiverRegistries::open_transition_window(TransitionWindow w) {
  std::lock_guard lock(window_mu_);
  window_ = std::move(w);
}

}  // namespace qv::sessions
