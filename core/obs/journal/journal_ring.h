// The window of recent own log events: the last entries in memory, bounded by
// count and by accounted size, from which the error journal takes its context
// lines. One process-wide ring (journal_ring()) plus any a test builds.
//
// Thread-safe: one mutex, held only to append and trim or to copy entries out.
// Appending reuses the evicted entry's buffers, so a steady stream of events
// causes no heap traffic here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "core/obs/journal/journal_entry.h"

namespace qv::obs {

inline constexpr std::size_t kRingMaxEntries = 500;
inline constexpr std::size_t kRingMaxBytes = 491'520;  // 480 KiB accounted

class JournalRing {
 public:
  JournalRing();
  JournalRing(const JournalRing&) = delete;
  JournalRing& operator=(const JournalRing&) = delete;

  // Appends `entry` at the back and drops the oldest entries until at most 500
  // remain and their accounted size is at most 480 KiB. Takes the contents of
  // `entry` and leaves it holding an evicted entry's buffers (or empty strings)
  // for the caller to reuse. Blocks only on the ring's lock.
  void push(JournalEntry& entry);

  // As push, but gives up (returning false, entry untouched) when the lock stays
  // taken for `patience`; for the crash path, which must never deadlock.
  bool try_push_for(JournalEntry& entry, std::chrono::milliseconds patience);

  // Calls fn(const JournalEntry&) for the newest `n` entries, oldest first,
  // under the ring's lock. fn must not log.
  template <class F>
  void visit_newest(std::size_t n, F&& fn) const {
    std::lock_guard lock(mu_);
    visit_locked(n, fn);
  }
  // As visit_newest, but only when the lock can be taken within `patience`.
  template <class F>
  bool try_visit_newest_for(std::size_t n, std::chrono::milliseconds patience, F&& fn) const {
    if (!try_lock_for(patience)) return false;
    std::lock_guard lock(mu_, std::adopt_lock);
    visit_locked(n, fn);
    return true;
  }

  std::size_t size() const;
  std::size_t accounted_bytes() const;
  // The entry count, or nullopt when the lock is taken right now (for readers
  // that must not block, such as the journal's state provider).
  std::optional<std::size_t> try_size() const;
  // The entry count as of the last push or clear, read without the lock: for
  // the journal's state provider, which the writer calls while a push of its
  // own may be under way.
  std::size_t published_size() const { return published_count_.load(std::memory_order_relaxed); }

  void clear();

 private:
  template <class F>
  void visit_locked(std::size_t n, F& fn) const {
    std::size_t take = n < count_ ? n : count_;
    for (std::size_t i = count_ - take; i < count_; ++i) fn(slots_[(head_ + i) % kRingMaxEntries]);
  }
  void push_locked(JournalEntry& entry);
  bool try_lock_for(std::chrono::milliseconds patience) const;

  mutable std::mutex mu_;
  std::vector<JournalEntry> slots_;  // a circular buffer of kRingMaxEntries slots
  std::size_t head_ = 0;             // oldest entry
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> published_count_{0};
};

// The process-wide ring every captured event enters. Never destroyed.
JournalRing& journal_ring();

}  // namespace qv::obs
