// Parked sends: failed sends kept for a manual retry (retry_send opens a new
// session from the record), and an own or paired device's also resumed when
// that device is heard again (resume_parked). Behind "parked sessions lock";
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/services/sessions/session_types/send_listener.h"

namespace qv::session {

struct ParkedSendRecord {
  std::string peer_device_id;
  std::string session_id;
  std::vector<sessions::SendFile> files;  // the files still to send
  std::shared_ptr<sessions::SendListener> listener;
  bool own_or_paired = false;
  std::int64_t parked_at_ms = 0;  // Unix ms
  // It failed for a passing reason (send_failure_is_passing), so the peer's
  // return may resume it by itself; any other send waits for the user.
  bool resumable = false;
  // How often it was already resumed by itself: each time, the next resume
  // waits twice as long.
  int resumes = 0;
  // Set: an accepted offer whose post-accept send could not run, keyed by
  // this id instead of the session's; its files stay in the offer's pending
  // send, and its peer's return runs the offer's ladder again.
  std::string offer_id;
};

// How long a parked send waits before it is resumed by itself: `first` after
// it was parked, twice as long after each resume, never more than `longest`.
struct ResumeBackoff {
  std::chrono::milliseconds first{std::chrono::seconds(30)};
  std::chrono::milliseconds longest{std::chrono::minutes(30)};
  // The wait after `resumes` earlier resumes.
  std::int64_t wait_ms(int resumes) const;
};

class ParkedSends {
 public:
  explicit ParkedSends(ResumeBackoff backoff = {}) : backoff_(backoff) {}

  static constexpr std::int64_t kStrangerTtlMs = 3'600'000;  // a stranger's send after 1 h
  static constexpr std::size_t kMaxEntries = 32;             // the earliest parked out beyond this

  // Replaces any entry of the same session (of the same offer, for an
  // offer's entry) and drops a stranger's entries
  // parked an hour or more before the new one (an own or paired device's stay,
  // bounded by the count); when 32 remain, the earliest parked goes (the first
  // in the list on a tie); then appends the record.
  void park_offer_session(ParkedSendRecord record);
  // Removes every entry of the offer `offer_id`.
  void drop_offer(std::string_view offer_id);
  // Takes out the resumable offer entries of `peer_device_id`, in order; their
  // offer ids.
  std::vector<std::string> take_offers_for_resume(std::string_view peer_device_id);
  // Takes the entry of a session out, when there is one.
  std::optional<ParkedSendRecord> take(std::string_view session_id);
  // Takes out the first entry of `session_id` that still has files and was
  // parked less than `window_ms` before `now_ms` (a parking time in the
  // future counts as fresh); older entries of that id stay.
  std::optional<ParkedSendRecord> take_retryable(std::string_view session_id, std::int64_t now_ms,
                                                 std::int64_t window_ms);
  // What the peer's return at `now_ms` resumes: the most recently parked
  // send of `peer_device_id` that still has files, is an own or paired
  // device's, is resumable and has waited out its back-off (of two parked at
  // the same time, the later in the list), taken out; the other entries, a
  // stranger's among them, stay in order.
  std::optional<ParkedSendRecord> take_for_resume(std::string_view peer_device_id, std::int64_t now_ms);
  // A peer heard again while its send's back-off runs may stay in sight and
  // never be heard "again" after it, so its return arms one wake for when the
  // earliest such wait ends: the Unix ms of that end, when there is such a
  // send and no wake for the peer is armed yet. `resume_wake_rang` disarms it.
  std::optional<std::int64_t> arm_resume_wake(std::string_view peer_device_id, std::int64_t now_ms);
  void resume_wake_rang(std::string_view peer_device_id);
  std::size_t size() const;
  std::vector<std::string> session_ids() const;

 private:
  ResumeBackoff backoff_;
  NamedMutex<std::vector<ParkedSendRecord>> entries_{"parked sessions lock"};
  NamedMutex<std::set<std::string, std::less<>>> armed_wakes_{"parked resume wakes lock"};  // by peer
};

}  // namespace qv::session
