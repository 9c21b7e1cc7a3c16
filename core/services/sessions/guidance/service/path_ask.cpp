#include "core/services/sessions/guidance/service/path_ask.h"

#include <chrono>
#include <utility>

#include "core/obs/log.h"
#include "core/services/sessions/guidance/service/path_switch.h"
#include "core/services/sessions/guidance/service/timed_recv.h"

namespace qv::sessions::guidance {
namespace detail_path_ask {

constexpr std::string_view kTarget = "qv::svc::nearby";

std::optional<GuidedLane> parse_lane(std::string_view text) {
  for (GuidedLane l : {GuidedLane::LanDirect, GuidedLane::PeerWifi, GuidedLane::ServerP2p}) {
    if (guided_lane_text(l) == text) return l;
  }
  return std::nullopt;
}

}  // namespace detail_path_ask

boost::asio::awaitable<Result<PeerPathAnswer>> ask_peer_path(ports::ControlTransport& wire, PathAskRequest request,
                                                              GuidanceRegistry& registry, const WaitClock& clock,
                                                              std::uint64_t negotiation_bound_ms) {
  using namespace detail_path_ask;
  using Kind = PeerPathAnswer::Kind;
  const std::string session = request.transfer_id.substr(0, 8);

  wires::PathSwitch ask = new_path_switch(request.lane, SwitchReason::UserChoice);
  for (GuidedLane l : request.offered) ask.offers.emplace_back(guided_lane_text(l));
  if (request.summary) {
    ask.summary = wires::PathSwitchSummary{request.summary->file_count, request.summary->total_bytes};
  }
  if (request.internet_why &&
      (*request.internet_why == "wifi-off" || *request.internet_why == "no-network" ||
       *request.internet_why == "not-reachable")) {
    ask.why = request.internet_why;
  }
  if (!(request.local_caps == wires::PeerWifiCapsAdv{})) ask.caps = request.local_caps;
  if (!co_await send_path_switch(wire, std::move(ask), request.transfer_id, registry)) {
    co_return PeerPathAnswer{};
  }

  const std::uint64_t started = clock.mono_ms();
  std::optional<wires::PeerWifiCapsAdv> newest_caps;
  PeerPathAnswer answer;
  bool timed_out = false;
  for (;;) {
    auto line = co_await recv_before(wire, clock, request.negotiation_deadline_ms);
    if (!line) {
      timed_out = true;
      break;
    }
    if (!*line) {
      log::debug(kTarget, "the control wire died while the peer's user was being asked about the path",
                 {{"session", session}, {"error", line->error().text}});
      break;
    }
    auto& msg = **line;
    const auto kind = wires::control_message_kind(msg);
    if (kind == wires::ControlKind::PathSwitch && std::get<wires::PathSwitch>(msg).session_id == request.transfer_id) {
      const auto& sw = std::get<wires::PathSwitch>(msg);
      if (sw.reason == "peer-declined") {
        answer.kind = Kind::DeclinedPath;
      } else if (sw.reason == "transfer-declined") {
        answer.kind = Kind::DeclinedTransfer;
      } else if (auto lane = parse_lane(sw.path)) {
        answer.kind = Kind::Accepted;
        answer.lane = lane;
      }
      break;
    }
    if (kind == wires::ControlKind::PeerWifiCaps) {
      newest_caps = std::get<wires::PeerWifiCaps>(msg).payload;
      continue;
    }
    if (kind == wires::ControlKind::PathHold) continue;
    log::debug(kTarget, "skipped a control line while waiting for the peer's path answer",
               {{"session", session}, {"kind", wires::control_message_type_name(msg)}});
  }
  add_prompt_wait(std::chrono::milliseconds(clock.mono_ms() - started));
  if (timed_out) {
    co_return fail(ErrorKind::PathDecisionTimedOut, "the peer never answered which path to take within " +
                                                        short_duration_text(negotiation_bound_ms));
  }
  if (answer.kind == Kind::Accepted) answer.peer_caps = std::move(newest_caps);
  co_return answer;
}

}  // namespace qv::sessions::guidance
