/*
 * Holds the state that the sink and the control loop exchange during one receive. The sink puts
 * verdicts, each put wakes the loop through the watch, and the loop takes whole batches. A
 * separate flag under its own lock settles whether a staged file may still be named.
 */
#include "core/services/sessions/receiver/receive_session_record.h"

#include "core/domain/crypto/hex.h"

namespace qv::sessions {

ReceiveSessionRecord::ReceiveSessionRecord(std::filesystem::path folder, transfer::SessionIdBytes id,
                                           std::shared_ptr<ReceiveListener> l)
    : download_dir(std::move(folder)), session_id(id), session_id_text(crypto::hex_lower(id)), listener(std::move(l)) {}

// fetch_add gives the old count, so the first verdict publishes 1, which differs from the watch's
// initial 0.
void ReceiveSessionRecord::bump() { verdicts_.publish(verdict_count_.fetch_add(1) + 1); }

void ReceiveSessionRecord::put_completed(const std::string& file_id, std::filesystem::path where) {
  {
    std::lock_guard lock(completed_mu_);
    completed_[file_id] = std::move(where);
  }
  // Published after the map is filled and unlocked, so a woken reader finds the verdict and need
  // not wait for this thread.
  bump();
}

void ReceiveSessionRecord::put_failed(const std::string& file_id, std::string reason) {
  {
    std::lock_guard lock(failed_mu_);
    failed_[file_id] = std::move(reason);
  }
  bump();
}

std::vector<std::pair<std::string, std::filesystem::path>> ReceiveSessionRecord::take_completed() {
  // Copying and clearing under one lock keeps a verdict put meanwhile for the next take.
  std::lock_guard lock(completed_mu_);
  std::vector<std::pair<std::string, std::filesystem::path>> out(completed_.begin(), completed_.end());
  completed_.clear();
  return out;
}

std::vector<std::pair<std::string, std::string>> ReceiveSessionRecord::take_failed() {
  std::lock_guard lock(failed_mu_);
  std::vector<std::pair<std::string, std::string>> out(failed_.begin(), failed_.end());
  failed_.clear();
  return out;
}

void ReceiveSessionRecord::end_unfinished() {
  std::lock_guard lock(ending_mu_);
  ended_unfinished_ = true;
}

bool ReceiveSessionRecord::unless_ended(const std::function<void()>& place) {
  std::lock_guard lock(ending_mu_);
  if (ended_unfinished_) return false;
  // `place` must not call back into unless_ended or end_unfinished of this record: the mutex is
  // not recursive.
  place();
  return true;
}

void ReceiveSessionRecord::set_file_size(const std::string& file_id, std::uint64_t size) {
  std::lock_guard lock(sizes_mu_);
  sizes_[file_id] = size;
}

std::uint64_t ReceiveSessionRecord::file_size(const std::string& file_id) const {
  std::lock_guard lock(sizes_mu_);
  auto it = sizes_.find(file_id);
  // A 0 may also be the true size of an empty file.
  return it == sizes_.end() ? 0 : it->second;
}

std::vector<std::string> ReceiveSessionRecord::files_in_flight() const {
  std::lock_guard lock(sizes_mu_);
  std::vector<std::string> out;
  for (const auto& [id, size] : sizes_) out.push_back(id);
  return out;
}

}  // namespace qv::sessions
