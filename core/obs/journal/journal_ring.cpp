#include "core/obs/journal/journal_ring.h"

#include <time.h>

#include <utility>

namespace qv::obs {

JournalRing::JournalRing() : slots_(kRingMaxEntries) {}

void JournalRing::push_locked(JournalEntry& entry) {
  if (count_ == kRingMaxEntries) {  // the slot of the oldest takes the new entry
    bytes_ -= slots_[head_].accounted_size();
    head_ = (head_ + 1) % kRingMaxEntries;
    --count_;
  }
  JournalEntry& slot = slots_[(head_ + count_) % kRingMaxEntries];
  std::swap(slot, entry);
  ++count_;
  bytes_ += slot.accounted_size();
  while (count_ > 0 && bytes_ > kRingMaxBytes) {
    JournalEntry& old = slots_[head_];
    std::size_t size = old.accounted_size();
    bytes_ = size > bytes_ ? 0 : bytes_ - size;
    // clear() keeps the buffers: nothing is freed here, so the crash path may
    // push from a signal handler.
    old.target.clear();
    old.message.clear();
    old.fields.clear();
    old.session.reset();
    head_ = (head_ + 1) % kRingMaxEntries;
    --count_;
  }
  // What the caller gets back to reuse: an evicted entry's buffers or, while the
  // ring fills, the empty strings of a fresh slot.
  entry.session.reset();
  published_count_.store(count_, std::memory_order_relaxed);
}

void JournalRing::push(JournalEntry& entry) {
  std::lock_guard lock(mu_);
  push_locked(entry);
}

bool JournalRing::try_lock_for(std::chrono::milliseconds patience) const {
  // A spinning try-lock with short sleeps (nanosleep is async-signal-safe), so a
  // thread that crashed while holding the lock does not hang its own crash path.
  const long rounds = patience.count() <= 0 ? 1 : patience.count();
  for (long i = 0; i < rounds; ++i) {
    if (mu_.try_lock()) return true;
    timespec ts{0, 1'000'000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

bool JournalRing::try_push_for(JournalEntry& entry, std::chrono::milliseconds patience) {
  if (!try_lock_for(patience)) return false;
  std::lock_guard lock(mu_, std::adopt_lock);
  push_locked(entry);
  return true;
}

std::size_t JournalRing::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t JournalRing::accounted_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::optional<std::size_t> JournalRing::try_size() const {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return count_;
}

void JournalRing::clear() {
  std::lock_guard lock(mu_);
  for (auto& s : slots_) s = JournalEntry{};
  head_ = count_ = bytes_ = 0;
  published_count_.store(0, std::memory_order_relaxed);
}

JournalRing& journal_ring() {
  static JournalRing* ring = new JournalRing();  // never destroyed: threads log during exit
  return *ring;
}

}  // namespace qv::obs
