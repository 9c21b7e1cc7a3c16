// Every bound of the file provider's two programs in one injectable value:
// the desktop side's socket server, and the FUSE program (its client, its
// listing cache and its eviction). Tests shorten them or step their clocks.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::desktop::fpipc {

struct FileProviderTimings {
  // The server's socket time-outs (receive, send), and the client's.
  std::chrono::milliseconds server_receive{30'000};
  std::chrono::milliseconds server_send{60'000};
  std::chrono::milliseconds client_receive{60'000};
  std::chrono::milliseconds client_send{30'000};
  // How long a finished start is remembered, and the longest wait for another
  // connection's start of the same item.
  std::uint64_t latch_memory_ms = 12'000;
  std::uint64_t latch_wait_ms = 35'000;
  // A FETCH that waits this long without bytes sends an empty data frame, so a
  // client's receive time-out does not end a paste whose bytes are only slow.
  std::uint64_t keep_alive_ms = 20'000;
  // At most one progress report per fetch in this time; the tray's redraw.
  std::uint64_t progress_ms = 250;
  std::uint64_t tray_ms = 200;
  // A cached file is dropped this long after its last release; while it is
  // open the drop is tried again every retry, that many times.
  std::uint64_t evict_after_ms = 20'000;
  std::uint64_t evict_retry_ms = 5'000;
  int evict_attempts = 24;
  // How long the FUSE program answers lookups from one LIST.
  std::uint64_t listing_ms = 250;
};

}  // namespace qv::desktop::fpipc
