// Every bound of quick share in one value; tests shorten or step them. Each
// wait reads the core's WaitClock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv::quick_share {

struct QuickShareTimings {
  std::chrono::milliseconds window{180'000};         // a shown card's life
  std::chrono::milliseconds qr_grace{60'000};        // a scanned card past its exp
  std::chrono::milliseconds typed_code_deadline{20'000};
  std::chrono::milliseconds answer{10'000};          // a code's answer line, a LAN dial
  std::chrono::milliseconds keeper_cycle{2'000};
  std::chrono::milliseconds held_link_takeover{10'000};
  std::chrono::milliseconds refusal_backoff_first{2'000};
  std::chrono::milliseconds refusal_backoff_max{16'000};
  std::size_t max_records = 8;
  std::uint64_t idle_ms = 1'800'000;                 // a record this long unused is stale
  std::chrono::milliseconds rendezvous_expiry_watch{2'000};
  std::chrono::milliseconds wait_slice{250};         // the typed code's wait between LAN tries
  std::chrono::milliseconds lan_beacon_every{2'000};
  std::size_t max_ended_peers = 64;
  // Wrong codes one asker may send a window; past them it is refused until
  // the window ends. The askers a window keeps count of (a new one is
  // refused once they are all taken).
  std::uint32_t wrong_codes_per_asker = 5;
  std::size_t max_code_askers = 256;
};

}  // namespace qv::quick_share
