/*
 * Runs a loop that pings the server, sleeps and repeats, with a delay that grows with the counted
 * failures and that a kick cuts short. The host is held weakly and locked for one beat at a time;
 * once it is gone the loop ends. HeartbeatSlot keeps the loop's handle so that it can be replaced
 * or aborted.
 */
#include "core/services/presence/heartbeat.h"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/obs/log.h"
#include "core/platform/net_cost/net_cost.h"

namespace qv::presence {
namespace heartbeat_detail {

constexpr std::string_view kTarget = "qv::svc::presence";

// Sleeps until `delay_ms` from now or a kick; after a kick, the settle time
// more, taking any kick that came meanwhile with it.
boost::asio::awaitable<void> sleep_or_kick(const WaitClock& clock, platform::WatchSubscriber<std::uint64_t>& kick,
                                           std::uint64_t delay_ms, std::uint64_t settle_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Fixed before the wait, so the closed-watch branch goes on to the same moment instead of
  // starting the delay again.
  const std::uint64_t deadline = clock.mono_ms() + delay_ms;
  auto woke = co_await (clock.sleep_until(deadline) || kick.changed());
  if (woke.index() == 0) co_return;
  if (std::get<1>(woke) != platform::WatchWake::Changed) {
    // No kick will come from a closed watch: only the beat's own time is left.
    co_await clock.sleep_until(deadline);
    co_return;
  }
  co_await clock.sleep_until(clock.mono_ms() + settle_ms);
  // A kick left unread would end the next sleep at once. The check comes first because changed()
  // would otherwise wait for a further kick.
  if (kick.has_changed()) (void)co_await kick.changed();
}

}  // namespace heartbeat_detail

using namespace heartbeat_detail;

// The first failure keeps the plain beat and each later one doubles it, up to the maximum. With a
// beat of 1000, a maximum of 8000 and a jitter of 100, three failures give 4000, and a draw of 50
// makes that 4000 - 100 + 50 = 3950.
std::uint64_t beat_delay_ms(const PresenceTimings& t, std::uint32_t failed_beats, std::uint16_t draw) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failed_beats > 0 ? failed_beats - 1 : 0, 63);
  std::uint64_t base = t.max_beat_ms;
  // Shifting the maximum down for the comparison keeps the left shift from overflowing; where the
  // beat is larger, the base stays at the maximum.
  if (doublings < 64 && t.beat_ms <= (t.max_beat_ms >> doublings)) base = std::min(t.beat_ms << doublings, t.max_beat_ms);
  const std::uint64_t span = 2 * t.jitter_ms + 1;
  // The inner min keeps the unsigned subtraction from wrapping when the jitter exceeds the base.
  return base - std::min(base, t.jitter_ms) + draw % span;
}

boost::asio::awaitable<void> heartbeat_loop(HeartbeatDeps deps) {
  const WaitClock& clock = *deps.clock;
  auto kick = deps.kick->subscribe();
  std::uint32_t failed_beats = 0;
  std::uint32_t transient = 0;
  for (;;) {
    std::uint16_t draw = 0;
    co_await platform::wait_network_cost_settled();
    {
      // This strong reference ends with the block, so a sleeping loop does not keep the host
      // alive; the draw is therefore carried out of it.
      const auto host = deps.host.lock();
      if (!host) co_return;
      host->before_ping();
      auto reply = host->ping(host->lan_candidate());
      if (reply) {
        failed_beats = 0;
        transient = 0;
        host->apply_answer(*reply);
      } else if (reply.error().kind == wires::ServerApiErrorKind::DeviceRevoked) {
        log::warn(kTarget, "heartbeat stopped: this device was revoked from the account");
      } else if (reply.error().kind == wires::ServerApiErrorKind::RateLimited) {
        // Lengthens the delay but ends the run of transient failures, so a rate limit does not
        // lead to a recycle.
        ++failed_beats;
        transient = 0;
        host->ping_failed(reply.error());
      } else {
        log::debug(kTarget, "heartbeat ping failed (transient)", {{"error", wires::server_api_error_text(reply.error())}});
        host->ping_failed(reply.error());
        ++failed_beats;
        ++transient;
        // The count runs on after a recycle, so a long outage recycles again at each further
        // multiple, not at every beat.
        if (transient % kRecycleAfterFailures == 0) {
          log::warn(kTarget, "heartbeat: recycling the pooled server connection after consecutive failed beats",
                    {{"failed_beats", static_cast<std::uint64_t>(kRecycleAfterFailures)}});
          host->recycle_server();
        }
      }
      draw = host->jitter_draw();
    }
    co_await sleep_or_kick(clock, kick, beat_delay_ms(deps.timings, failed_beats, draw), deps.timings.kick_settle_ms);
  }
}

void HeartbeatSlot::replace(JoinHandle next) {
  slot_.with([&](JoinHandle& held) {
    // Aborted before the handle is overwritten, as nothing here could reach the old loop
    // afterwards.
    if (held) held.abort();
    held = std::move(next);
  });
}

void HeartbeatSlot::stop() {
  slot_.with([](JoinHandle& held) {
    if (held) held.abort();
    held = JoinHandle{};
  });
}

bool HeartbeatSlot::running() const {
  // A loop that ended by itself leaves its handle in the slot, so holding one is not enough.
  return slot_.with([](const JoinHandle& held) { return held && !held.is_finished(); });
}

}  // namespace qv::presence
