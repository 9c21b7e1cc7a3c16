/*
 * Keeps recent samples and divides the bytes grown by the time between the oldest and newest.
 */
#include "core/services/sessions/session_types/rate_window.h"

#include <limits>

namespace qv::sessions {
namespace detail_rate_window {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // On overflow the sign of b tells which limit was passed.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace detail_rate_window

std::uint64_t RateWindow::feed(std::int64_t now_ms, std::uint64_t bytes) {
  using detail_rate_window::saturating_sub;
  if (!samples_.empty() && (now_ms < samples_.back().first || bytes < samples_.back().second)) {
    samples_.clear();
    rate_ = 0;
  }
  // Samples are empty only at the start or after a restart, so this sets the baseline once.
  if (samples_.empty() && rate_ == 0) first_ = {now_ms, bytes};
  samples_.emplace_back(now_ms, bytes);
  while (!samples_.empty() && saturating_sub(now_ms, samples_.front().first) > kWindowMs) samples_.pop_front();
  // The newest sample is never older than itself, so the window is not empty.
  const auto& [oldest_ms, oldest_bytes] = samples_.front();
  const auto& [newest_ms, newest_bytes] = samples_.back();
  const auto per_second = [](std::uint64_t from, std::uint64_t to, std::int64_t span_ms) {
    const std::uint64_t grown = to > from ? to - from : 0;
    std::uint64_t scaled = 0;
    if (__builtin_mul_overflow(grown, std::uint64_t{1000}, &scaled)) scaled = std::numeric_limits<std::uint64_t>::max();
    // Both callers pass at least kMinSpanMs, so the divisor is never zero.
    return scaled / static_cast<std::uint64_t>(span_ms);
  };
  const std::int64_t span = saturating_sub(newest_ms, oldest_ms);
  if (span >= kMinSpanMs) {
    rate_ = per_second(oldest_bytes, newest_bytes, span);
  } else if (rate_ == 0) {
    const std::int64_t since_first = saturating_sub(newest_ms, first_.first);
    // Reached after a long gap: (0 ms, 0 bytes) then (5000 ms, 1000000 bytes) leaves one sample,
    // span 0, and the rate becomes 200000.
    if (since_first >= kMinSpanMs) rate_ = per_second(first_.second, newest_bytes, since_first);
  }
  return rate_;
}

}  // namespace qv::sessions
