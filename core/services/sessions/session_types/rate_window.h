// RateWindow: the progress rate of one file, from the committed byte counts of
// the last three seconds. The sender and the receive sink keep one per file
// they report on. Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace qv::sessions {

class RateWindow {
 public:
  static constexpr std::int64_t kWindowMs = 3000;
  static constexpr std::int64_t kMinSpanMs = 250;

  // Feeds (wall-clock milliseconds, committed bytes) and returns the rate in
  // bytes per second. Time or bytes moving backwards restart the window at 0;
  // while the kept samples span less than 250 ms the last rate stands, and
  // when there is none yet, the rate since the first sample once that is 250
  // ms old (a sender that hears of its file only when it has all crossed
  // still says how fast it went).
  std::uint64_t feed(std::int64_t now_ms, std::uint64_t bytes);

  std::uint64_t rate() const { return rate_; }
  std::size_t sample_count() const { return samples_.size(); }

 private:
  std::deque<std::pair<std::int64_t, std::uint64_t>> samples_;  // oldest first
  std::uint64_t rate_ = 0;
  std::pair<std::int64_t, std::uint64_t> first_{0, 0};  // the first sample since the last restart
};

}  // namespace qv::sessions
