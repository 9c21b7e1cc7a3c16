// The silence watch of one LAN data exchange: while another wire proves the
// peer alive, a connection that has moved no byte for the bound is probed
// (has the peer's TCP answered anything, a keep-alive or a window probe,
// within the bound?), and, unanswered, has lost its carrier (a cable out, a
// LAN that black-holes): waiting for the data plane's long stall bound would
// only hold the send. An answered probe (a receiver slow to read) starts the
// silence again. Without such a wire a silent connection may be a slow peer,
// and only the stall bound ends it.
//
// Time is the wait clock's, so a test steps it. Thread-safe: bytes may be
// noted from any thread while one task waits in until_silent().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/platform/wait_clock.h"

namespace qv::lan {

class SilentLanWatch {
 public:
  // `peer_heard_elsewhere` is asked at each check, `probe_answered` once the
  // silence reached the bound (none: never answered); `clock` must outlive
  // the watch.
  SilentLanWatch(const WaitClock& clock, std::chrono::milliseconds bound, std::function<bool()> peer_heard_elsewhere,
                 std::function<bool()> probe_answered = {});

  // Bytes moved on the connection: its silence starts again.
  void moved();
  // Nothing moved for the bound and the peer is heard on another wire now.
  bool silent() const;
  // Completes once silent() holds and the probe goes unanswered, checking
  // when the bound after the last byte is due (and every third of a bound
  // while no other wire answers). An answered probe counts as a byte.
  // Cancelled with its awaiting coroutine.
  boost::asio::awaitable<void> until_silent();

  std::chrono::milliseconds bound() const { return std::chrono::milliseconds(bound_ms_); }

 private:
  const WaitClock& clock_;
  const std::uint64_t bound_ms_;
  const std::function<bool()> heard_elsewhere_;
  const std::function<bool()> probe_answered_;
  std::atomic<std::uint64_t> last_moved_ms_;
};

}  // namespace qv::lan
