/*
 * Fixes the end of the wait while the peer's user chooses a path, and writes the reply to a path
 * question.
 */
#include "core/services/nearby/receive/path_hold.h"

#include "core/obs/log.h"
#include "core/services/nearby/nearby_log_internal.h"

namespace qv::nearby {

void PathHoldClock::hold(const WaitClock& clock, std::chrono::milliseconds bound, std::string_view session_id) {
  // Repeated holds must not push the end out: a hold at 1000 ms with a bound of 60000 ends at
  // 61000, even if another call comes at 5000.
  if (until_) return;
  until_ = clock.mono_ms() + static_cast<std::uint64_t>(bound.count());
  log::info(kNearbyLog, "the peer is asking its user which path to take — holding the negotiation clock",
            {{"session", short_session(session_id)}, {"budget_s", bound.count() / 1000}});
}

// `line` and `ask` are references, so both must stay alive until the coroutine has been awaited to
// its end.
boost::asio::awaitable<Status> answer_path_question(ports::ControlTransport& line, std::string session_id,
                                                    const wires::PathSwitch& ask, bool accept) {
  wires::PathSwitch answer;
  answer.session_id = std::move(session_id);
  answer.path = ask.path;
  answer.reason = accept ? "user-choice" : "peer-declined";
  answer.seq = ask.seq + 1;
  wires::ControlMessage out = std::move(answer);
  co_return co_await line.send(std::move(out));
}

}  // namespace qv::nearby
