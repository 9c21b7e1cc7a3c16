/*
 * Runs one candidate exchange over the control transport: it sends our candidates, then reads
 * messages until the peer's arrive, the peer says it does not know us, the wire fails or the time
 * runs out. Wifi capabilities and a seal salt that arrive before the peer's candidates are
 * gathered on the way and returned with them. The peer's candidates end the exchange, so whatever
 * follows them is not read here.
 */
#include "core/services/sessions/guidance/service/candidate_exchange.h"

#include <string_view>
#include <utility>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/sessions/guidance/service/timed_recv.h"

namespace qv::sessions::guidance {
namespace detail_candidate_exchange {

constexpr std::string_view kTarget = "qv::svc::nearby";

// Only transport errors gain the context text; other kinds pass through unchanged.
QvError wire_failure(QvError e) {
  if (e.kind != ErrorKind::Transport) return e;
  return QvError{ErrorKind::Transport, "control wire failed during the candidate exchange: " + e.text};
}

}  // namespace detail_candidate_exchange

// A salt that does not decode gives none. The auth part is optional: if the mac or fresh is
// absent, or the mac is not valid hex, the salt is still returned, without auth.
std::optional<PeerSealSalt> decode_peer_seal_salt(const wires::SealSaltAdv& adv) {
  PeerSealSalt out;
  if (!crypto::hex_decode_into(adv.salt, out.salt)) return std::nullopt;
  if (adv.mac && adv.fresh) {
    if (auto mac = crypto::hex_decode(*adv.mac)) out.auth = PeerSealSalt::Auth{std::move(*mac), *adv.fresh};
  }
  return out;
}

// The transport and clock are held by reference across suspensions, so the caller must keep both
// alive until the coroutine finishes.
boost::asio::awaitable<Result<CandidateExchangeAnswer>> exchange_candidates(ports::ControlTransport& control,
                                                                            CandidateExchangeRequest request,
                                                                            const WaitClock& clock,
                                                                            SessionTimeouts timeouts) {
  using namespace detail_candidate_exchange;
  wires::Candidates ours;
  ours.session_id = request.session_id;
  ours.candidates = std::move(request.local_candidates);
  if (request.server_candidate) ours.candidates.push_back(std::move(*request.server_candidate));
  ours.transfer_id = std::move(request.transfer_id);
  wires::ControlMessage line = std::move(ours);
  if (auto sent = co_await control.send(std::move(line)); !sent) co_return std::unexpected(wire_failure(sent.error()));

  const auto budget = static_cast<std::uint64_t>(timeouts.candidates_wait.count());
  // Fixed once, after the send, so other messages cannot stretch the wait. With a budget of 5000
  // ms and the clock at 20000, the deadline is 25000, and a message at 24000 leaves 1000 ms.
  const std::uint64_t deadline = clock.mono_ms() + budget;
  ExchangedCandidates got;
  for (;;) {
    auto line = co_await recv_before(control, clock, deadline);
    // Two layers: an empty outer value means the deadline passed, an inner error means the wire
    // failed.
    if (!line) {
      log::debug(kTarget, "the peer never returned its candidates on this anchor",
                 {{"anchor", static_cast<unsigned>(request.anchor)}, {"timeout_ms", budget}});
      co_return fail(ErrorKind::Transport,
                     "peer did not return candidates within " + short_duration_text(budget) + " (peer gone?)");
    }
    if (!*line) co_return std::unexpected(wire_failure(line->error()));
    auto& msg = **line;
    switch (wires::control_message_kind(msg)) {
      case wires::ControlKind::Candidates:
        got.peer_candidates = std::move(std::get<wires::Candidates>(msg).candidates);
        co_return got;
      case wires::ControlKind::PeerWifiCaps:
        got.peer_caps = std::move(std::get<wires::PeerWifiCaps>(msg).payload);
        break;
      case wires::ControlKind::SealSalt:
        // A salt that fails to decode is skipped and keeps any earlier good one; a later good one
        // replaces it.
        if (auto salt = decode_peer_seal_salt(std::get<wires::SealSalt>(msg).payload)) got.peer_seal_salt = std::move(salt);
        break;
      case wires::ControlKind::UnknownPeer:
        // Returned as an answer, not an error, so the caller can tell it from a failed wire.
        co_return PeerDoesNotKnowUs{};
      default:
        log::debug(kTarget, "awaiting the peer's candidates: ignoring an unexpected control message",
                   {{"kind", wires::control_message_type_name(msg)}});
        break;
    }
  }
}

}  // namespace qv::sessions::guidance
