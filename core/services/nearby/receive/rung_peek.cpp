/*
 * Reads the control line until a message settles what the receive driver does next, and returns
 * that message or a small marker for it. WebRTC answers and ICE that come before a selection go
 * into the caller's buffer, and other unexpected messages are logged and skipped. The wait ends at
 * a single deadline, and running out of time is an outcome of its own, distinct from an error of
 * the line.
 */
#include "core/services/nearby/receive/rung_peek.h"

#include "core/obs/log.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/wires/control/control_kind.h"

namespace qv::nearby {

boost::asio::awaitable<RungPeekOutcome> rung_peek(std::chrono::milliseconds budget, ports::ControlTransport& control,
                                                  std::string session_id, std::vector<wires::ControlMessage>& buffer,
                                                  const WaitClock& clock) {
  // Computed once, outside the loop, so buffered or skipped messages do not extend the wait: with
  // a budget of 10000 ms, a message skipped at 9000 leaves 1000.
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(budget.count());
  const std::string session = short_session(session_id);
  for (;;) {
    auto got = co_await sessions::guidance::recv_before(control, clock, deadline);
    if (!got) {
      log::debug(kNearbyLog, "rung-peek: negotiation budget expired with no rung selection — ending the driver (control stays up)",
                 {{"session", session}, {"budget_ms", static_cast<std::uint64_t>(budget.count())}});
      co_return PeekBudgetExpired{nearby_error_to_core_error(nearby_error(
          NearbyErrorKind::Failed, "rung-peek: no rung selected within " + sessions::guidance::short_duration_text(
                                                                              static_cast<std::uint64_t>(budget.count()))))};
    }
    if (!*got) co_return std::move(got->error());
    wires::ControlMessage msg = std::move(**got);
    if (auto* h = std::get_if<wires::SessionHello>(&msg)) co_return std::move(*h);
    if (auto* o = std::get_if<wires::WebrtcOffer>(&msg)) co_return std::move(*o);
    if (std::holds_alternative<wires::WebrtcAnswer>(msg) || std::holds_alternative<wires::WebrtcIce>(msg)) {
      // When the buffer is full the newest message is dropped and the earlier ones keep their
      // arrival order. Entries already in the buffer when the call starts count towards the cap.
      if (buffer.size() < kRungPeekBufferCap) {
        buffer.push_back(std::move(msg));
      } else {
        log::debug(kNearbyLog, "rung-peek: webrtc-signaling buffer full; dropping excess", {{"session", session}});
      }
      continue;
    }
    // The session id is passed on without being compared with this exchange's, so the caller has
    // to tell a repeat from a new session.
    if (auto* c = std::get_if<wires::Candidates>(&msg)) co_return PeekNewExchange{c->session_id};
    if (std::holds_alternative<wires::UnknownPeer>(msg)) co_return PeekUnknownPeer{};
    if (auto* caps = std::get_if<wires::PeerWifiCaps>(&msg)) co_return std::move(*caps);
    if (std::holds_alternative<wires::PathHold>(msg)) co_return PeekPathHold{};
    // A path switch that names another session fails this test and falls through to the log line
    // below, and the loop goes on waiting.
    if (auto* ps = std::get_if<wires::PathSwitch>(&msg); ps && ps->session_id == session_id) co_return std::move(*ps);
    if (std::holds_alternative<wires::QuickShareEnd>(msg)) co_return PeekQuickShareEnd{};
    log::debug(kNearbyLog, "rung-peek: unexpected control message before rung selection — skipped",
               {{"session", session}, {"kind", wires::control_kind_tag(wires::control_message_kind(msg))}});
  }
}

}  // namespace qv::nearby
