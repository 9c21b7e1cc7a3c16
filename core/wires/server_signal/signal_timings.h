// Every bound of the signalling link in one value, with the defaults the
// product runs with; tests shorten them or step the clock they are read on.
#pragma once

#include <chrono>
#include <cstddef>

namespace qv::wires {

struct SignalTimings {
  // Dial, handshake and registration together.
  std::chrono::milliseconds registration_limit{10'000};
  // One write and its flush.
  std::chrono::milliseconds write_limit{10'000};
  // One keepalive window of the reader: a Ping after one silent window, the
  // connection given up after two.
  std::chrono::milliseconds keepalive_interval{25'000};
  // The re-registration backoff: first and largest value.
  std::chrono::milliseconds backoff_initial{500};
  std::chrono::milliseconds backoff_max{30'000};
  // How long a send's server rung waits for the server to come up on demand.
  std::chrono::milliseconds on_demand_connect_wait{10'000};
  // An idle background connection is closed after this long; the idle
  // watchdog looks this often.
  std::chrono::milliseconds idle_close_after{60'000};
  std::chrono::milliseconds idle_check_interval{15'000};
  // The largest encoded frame sent.
  std::size_t frame_cap_bytes = 65'536;
  // Presence ids kept from one frame.
  std::size_t presence_ids_max = 512;
  // A relayed control line: the largest chunk payload and the largest line.
  std::size_t relay_chunk_bytes = 48'000;
  std::size_t relay_line_max_bytes = 262'144;
  // Deliveries queued on one peer subscription; one more closes it.
  std::size_t subscription_queue_max = 256;
  // Frame events queued for the session; one more is dropped.
  std::size_t frame_event_queue_max = 1'024;
};

}  // namespace qv::wires
