// The presence heartbeat: while presence is on, one task per session pings the
// account server about every 20 s, backing off to about 5 min while pings
// fail, and hands every answer to its host to apply. A kick (the signalling
// client's "an offer is waiting") makes it beat at once.
//
// The loop knows nothing of the session: it reaches it through a
// HeartbeatHost it holds weakly, so a session that goes ends the loop at its
// next beat, and it never keeps the session alive while it sleeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/named_mutex.h"
#include "core/platform/runtime/join_handle.h"
#include "core/platform/wait_clock.h"
#include "core/platform/watch.h"
#include "core/wires/server_api/presence/presence_records.h"
#include "core/wires/server_api/server_api_error.h"

namespace qv::presence {

struct PresenceTimings {
  std::uint64_t beat_ms = 20'000;      // between beats while pings succeed
  std::uint64_t max_beat_ms = 300'000;  // the back-off's ceiling
  std::uint64_t jitter_ms = 2'000;     // each delay is drawn this much either way
  std::uint64_t kick_settle_ms = 100;  // after a kick, so kicks close together make one beat
};

// Transient failures in a row after which the pooled server connection is
// recycled.
inline constexpr std::uint32_t kRecycleAfterFailures = 3;

// The sleep after a beat, with `failed_beats` failures in a row: the beat
// doubled for every failure after the first, at most max_beat_ms, moved by
// `draw` mod (2 x jitter + 1) - jitter.
std::uint64_t beat_delay_ms(const PresenceTimings& timings, std::uint32_t failed_beats, std::uint16_t draw);

// What one beat does to the session. Called on the heartbeat task, one call
// at a time.
class HeartbeatHost {
 public:
  virtual ~HeartbeatHost() = default;
  // The work before each ping: deferred revocations, the app policy check.
  virtual void before_ping() = 0;
  // This beat's sealed LAN candidate, when one can be made.
  virtual std::optional<std::string> lan_candidate() = 0;
  // The signed ping; may block on the network.
  virtual wires::ApiResult<wires::PresencePingReply> ping(const std::optional<std::string>& lan_candidate) = 0;
  virtual void apply_answer(const wires::PresencePingReply& reply) = 0;
  // A ping that failed (other than for a revocation): the host recomputes
  // the presence it derives from the server.
  virtual void ping_failed(const wires::ServerApiError& error) = 0;
  // Resets the pooled server connection and rebuilds the server client.
  virtual void recycle_server() = 0;
  // A fresh random value for the delay's jitter.
  virtual std::uint16_t jitter_draw() = 0;
};

// The signal that makes the heartbeat beat at once: publish a new value.
using PresenceKick = platform::Watch<std::uint64_t>;

struct HeartbeatDeps {
  std::weak_ptr<HeartbeatHost> host;
  std::shared_ptr<PresenceKick> kick;
  const WaitClock* clock = nullptr;  // outlives the loop
  PresenceTimings timings;
};

// The task body; ends when the host is gone or the task is aborted.
boost::asio::awaitable<void> heartbeat_loop(HeartbeatDeps deps);

// The session's one heartbeat: the running task's handle under "heartbeat
// lock". Thread-safe.
class HeartbeatSlot {
 public:
  // Puts `next` in the slot; a task found there is aborted under the lock, so
  // two starts never leave two loops.
  void replace(JoinHandle next);
  // Aborts the task in the slot, if any, and empties it.
  void stop();
  // Whether the slot holds a task that has not ended.
  bool running() const;

 private:
  NamedMutex<JoinHandle> slot_{"heartbeat lock"};
};

}  // namespace qv::presence
