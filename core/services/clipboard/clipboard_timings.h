// Every bound of clipboard sharing in one value, so a test hands the
// session shorter or stepped ones and the code reads them from one place.
// Times are milliseconds unless named otherwise; the caps sit beside them.
#pragma once

#include <array>
#include <cstdint>

namespace qv::clipboard {

struct ClipboardTimings {
  // Dialing side: the key exchange and one push's send.
  std::uint64_t exchange_ms = 5'000;
  std::uint64_t push_send_ms = 5'000;
  // Waits between the dial attempts of one push.
  std::array<std::uint64_t, 4> dial_backoff_ms = {1'000, 2'000, 4'000, 8'000};
  // Serving side: silence before the hello, and after it.
  std::uint64_t hello_silence_ms = 20'000;
  std::uint64_t idle_silence_ms = 45'000;
  // An open clipboard connection is reused while younger than this.
  std::uint64_t wire_cache_ms = 30'000;
  // A clip older than this is no longer fetched.
  std::uint64_t max_clip_age_ms = 604'800'000;
  // After two failed fetches, no new attempt within this.
  std::uint64_t fetch_retry_throttle_ms = 5'000;
  // A fetch stalls after this without progress (the long one while some of
  // its files carry no digest yet).
  std::uint64_t stall_ms = 30'000;
  std::uint64_t stall_undigested_ms = 1'800'000;
  // The fetch watchdog's two checks.
  std::uint64_t watchdog_first_ms = 30'500;
  std::uint64_t watchdog_second_ms = 1'770'500;
  // Local copies closer together than this are one copy.
  std::uint64_t debounce_ms = 150;
  // A copy of what just arrived from another device is not sent back within this.
  std::uint64_t echo_ms = 600'000;
  // A remote clip may be stamped at most this far ahead of this device's clock.
  std::uint64_t future_skew_ms = 60'000;
  // Staged clips: kept this long, at most this many bytes, swept this often.
  std::uint64_t staging_keep_ms = 86'400'000;
  std::uint64_t staging_max_bytes = 1ULL << 30;
  std::uint64_t staging_sweep_ms = 900'000;
  // How long a served clip stays offered, in seconds.
  std::uint64_t serve_keep_until_secs = 7'200;
  // How long a serve waits for a large clip's manifest.
  std::uint64_t manifest_wait_ms = 1'800'000;
  // A copy larger than this (bytes) is announced at once and hashed in the
  // background.
  std::uint64_t background_manifest_above_bytes = 67'108'864;
  // The serve's transfer windows.
  std::uint64_t serve_short_window_ms = 9'999;
  std::uint64_t serve_long_window_ms = 1'799'999;
};

// Caps.
inline constexpr std::uint64_t kClipTextMaxBytes = 65'536;
inline constexpr std::uint64_t kClipPullReplyMaxBytes = 122'880;
inline constexpr std::uint64_t kClipFileClipMaxFiles = 256;
inline constexpr std::uint64_t kClipFileClipMaxPaths = 16;
inline constexpr std::size_t kClipMaxConcurrentServes = 4;
inline constexpr std::size_t kClipMaxServesPerPeer = 2;
inline constexpr std::size_t kClipPendingKeep = 8;
inline constexpr std::size_t kClipPendingHardCap = 16;
inline constexpr std::size_t kClipHistoryMax = 50;
inline constexpr std::size_t kClipPreviewChars = 240;

}  // namespace qv::clipboard
