// Every bound of a direct Wi-Fi formation, in one value so that tests and
// benches can shorten them together. Milliseconds.
#pragma once

#include <cstdint>

namespace qv::peer_wifi {

struct PeerWifiTimeouts {
  std::uint64_t handshake_base_ms = 20'000;    // a silent peer
  std::uint64_t handshake_cap_ms = 120'000;    // however often the peer asks for more
  std::uint64_t largest_extension_ms = 70'000;
  std::uint64_t notice_consent_ms = 35'000;    // told to the peer before the consent question
  std::uint64_t notice_host_link_ms = 35'000;  // before a host brings its group up
  std::uint64_t notice_join_link_ms = 65'000;  // before a joiner associates
  std::uint64_t consent_answer_ms = 30'000;    // the user's time to answer
  std::uint64_t decline_memory_ms = 300'000;   // a decline silences the next questions
  std::uint64_t join_address_ms = 15'000;      // the joiner's wait for an address
  std::uint64_t poll_ms = 100;                 // link snapshot and AWDL polls
  std::uint64_t probe_ms = 6'000;
  std::uint64_t awdl_link_ms = 20'000;
  std::uint64_t quarantine_window_ms = 30'000;
  std::uint32_t quarantine_failures = 2;
  // A held group asks the peer for an answer on the link this often (0: never),
  // gives each ask this long, and lets the peer go after this many silent
  // asks in a row; a refused ask lets it go at once.
  std::uint64_t liveness_interval_ms = 5'000;
  std::uint64_t liveness_answer_ms = 3'000;
  std::uint32_t liveness_misses = 3;
};

}  // namespace qv::peer_wifi
