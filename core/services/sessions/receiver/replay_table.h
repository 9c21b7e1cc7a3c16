// ReplayTable: the session ids a receiver admitted or served in the last five
// minutes, so a captured session-hello cannot be admitted twice. Bounded:
// past 4096 entries the stale ones go, then the oldest. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/platform/clocks.h"
#include "core/transfer/partial_file.h"

namespace qv::sessions {

inline constexpr std::size_t kReplayTableCapacity = 4096;
inline constexpr std::uint64_t kReplayWindowMs = 300'000;

class ReplayTable {
 public:
  explicit ReplayTable(const Clock& clock = system_clock()) : clock_(clock) {}

  // True (and records the id now) unless it was recorded less than 300 s ago.
  bool check_and_record(const transfer::SessionIdBytes& id);
  // Recorded less than 300 s ago; records nothing.
  bool recently_seen(const transfer::SessionIdBytes& id) const;
  // Records or refreshes the id at the table's clock's now.
  void note(const transfer::SessionIdBytes& id);
  // Records or refreshes the id at `now_ms`.
  void insert(const transfer::SessionIdBytes& id, std::uint64_t now_ms);
  std::size_t size() const;

 private:
  struct IdHash {
    std::size_t operator()(const transfer::SessionIdBytes& id) const;
  };
  void insert_locked(const transfer::SessionIdBytes& id, std::uint64_t now_ms);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<transfer::SessionIdBytes, std::uint64_t, IdHash> seen_;
};

}  // namespace qv::sessions
