/*
 * Keeps the served clips in a map under one lock and decides when each may go, while a separate
 * book limits how often serves start. A clip stays while it is current or while a serve holds it
 * within its keep-until time; expired clips are dropped only when install, take or finish prunes.
 * Changes that waiters may care about are followed by a notify once the lock is released, and
 * wait_files then looks everything up again.
 */
#include "core/services/clipboard/clip_serve.h"

#include <algorithm>
#include <chrono>

namespace qv::clipboard {

namespace {

// A waiting serve looks at the clock at least this often (a stepped clock
// moves without waking anyone).
constexpr auto kServeClockRecheck = std::chrono::milliseconds(50);

}  // namespace

// The caller must hold mu_. The keep-until time matters only while serves are active: with none, a
// clip that is not current goes at once.
void ServedClipStore::prune_locked() {
  const std::uint64_t now = clock_->mono_ms();
  for (auto it = clips_.begin(); it != clips_.end();) {
    const bool is_current = current_ && *current_ == it->first;
    const bool idle = it->second.active_serves == 0 || it->second.keep_until_mono_ms <= now;
    if (!is_current && idle) {
      it = clips_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServedClipStore::install(const std::string& clip_id, ServedClip clip) {
  {
    std::lock_guard lock(mu_);
    clip.keep_until_mono_ms = clock_->mono_ms();
    // Set before pruning; otherwise the new clip, which normally has no serves yet, would be
    // erased straight away and the previous one kept.
    current_ = clip_id;
    clips_.insert_or_assign(clip_id, std::move(clip));
    prune_locked();
  }
  cv_.notify_all();
}

void ServedClipStore::take() {
  {
    std::lock_guard lock(mu_);
    current_.reset();
    prune_locked();
  }
  cv_.notify_all();
}

bool ServedClipStore::begin_serve(std::string_view clip_id, std::uint64_t keep_secs) {
  std::lock_guard lock(mu_);
  auto it = clips_.find(clip_id);
  if (it == clips_.end()) return false;
  ++it->second.active_serves;
  // Counted from now and overwriting the earlier value, in milliseconds: 7,200 seconds adds
  // 7,200,000.
  it->second.keep_until_mono_ms = clock_->mono_ms() + keep_secs * 1'000;
  return true;
}

void ServedClipStore::finish(std::string_view clip_id) {
  {
    std::lock_guard lock(mu_);
    // The clip may already be gone, and the test for zero keeps the unsigned count from wrapping.
    if (auto it = clips_.find(clip_id); it != clips_.end() && it->second.active_serves > 0) {
      --it->second.active_serves;
    }
    prune_locked();
  }
  cv_.notify_all();
}

bool ServedClipStore::set_files(std::string_view clip_id, std::vector<ServedFile> files) {
  bool installed = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = clips_.find(clip_id); it != clips_.end()) {
      it->second.files = std::move(files);
      installed = true;
    }
  }
  cv_.notify_all();
  return installed;
}

bool ServedClipStore::remove(std::string_view clip_id) {
  bool was_current = false;
  {
    std::lock_guard lock(mu_);
    // Erases even a clip with active serves; their waiters wake and get Gone.
    if (auto it = clips_.find(clip_id); it != clips_.end()) clips_.erase(it);
    if (current_ && *current_ == clip_id) {
      current_.reset();
      was_current = true;
    }
  }
  cv_.notify_all();
  return was_current;
}

bool ServedClipStore::contains(std::string_view clip_id) const {
  std::lock_guard lock(mu_);
  return clips_.find(clip_id) != clips_.end();
}

std::optional<std::string> ServedClipStore::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

ServedFilesLookup ServedClipStore::wait_files(std::string_view clip_id, std::uint64_t deadline_mono_ms) const {
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked up afresh on each pass, because waiting releases the lock and the entry may be erased
    // or replaced meanwhile.
    auto it = clips_.find(clip_id);
    if (it == clips_.end()) return {ServedFilesLookup::Outcome::Gone, {}};
    // Tested before the deadline, so finished files are returned even when time is up. They are
    // copied under the lock and outlive the entry.
    if (it->second.files) return {ServedFilesLookup::Outcome::Ready, *it->second.files};
    const std::uint64_t now = clock_->mono_ms();
    if (now >= deadline_mono_ms) return {ServedFilesLookup::Outcome::GaveUp, {}};
    // Cannot wrap, since a time at or past the deadline has already returned.
    const auto left = std::chrono::milliseconds(deadline_mono_ms - now);
    cv_.wait_for(lock, std::min<std::chrono::milliseconds>(left, kServeClockRecheck));
  }
}

bool ClipServeBook::admit(const std::string& peer_device, const std::string& clip_id, std::uint64_t now_ms,
                          const ClipboardTimings& timings) {
  std::lock_guard lock(mu_);
  const auto older_than = [now_ms](std::uint64_t window) {
    // The first comparison guards the unsigned subtraction: if the wall clock steps back, an entry
    // dated in the future counts as recent instead of hugely old.
    return [now_ms, window](const ClipServeEntry& e) { return now_ms > e.at_ms && now_ms - e.at_ms > window; };
  };
  std::erase_if(in_flight_, older_than(timings.serve_long_window_ms));
  std::erase_if(finished_, older_than(timings.serve_short_window_ms));
  const auto of_peer = [&](const ClipServeEntry& e) { return e.peer_device == peer_device; };
  const auto of_pair = [&](const ClipServeEntry& e) { return of_peer(e) && e.clip_id == clip_id; };
  // The checks and the push share one lock, so two threads cannot both take the last free place. A
  // refusal records nothing.
  if (in_flight_.size() >= kClipMaxConcurrentServes) return false;
  if (static_cast<std::size_t>(std::ranges::count_if(in_flight_, of_peer)) >= kClipMaxServesPerPeer) return false;
  if (std::ranges::any_of(in_flight_, of_pair)) return false;
  if (static_cast<std::size_t>(std::ranges::count_if(finished_, of_pair)) >= kClipMaxServesPerPeer) return false;
  in_flight_.push_back({peer_device, clip_id, now_ms});
  return true;
}

void ClipServeBook::finish(const std::string& peer_device, const std::string& clip_id, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  std::erase_if(in_flight_,
                [&](const ClipServeEntry& e) { return e.peer_device == peer_device && e.clip_id == clip_id; });
  // Recorded even when no in-flight entry matched, for example because admit had already dropped
  // it as too old.
  finished_.push_back({peer_device, clip_id, now_ms});
}

std::size_t ClipServeBook::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_.size();
}

}  // namespace qv::clipboard
