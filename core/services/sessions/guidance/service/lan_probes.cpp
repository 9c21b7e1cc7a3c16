#include "core/services/sessions/guidance/service/lan_probes.h"

#include <string_view>
#include <utility>

#include "core/obs/log.h"
#include "core/platform/net_cost/net_cost.h"

namespace qv::sessions::guidance {
namespace detail_lan_probes {

constexpr std::string_view kTarget = "qv::svc::nearby";

std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace detail_lan_probes

boost::asio::awaitable<SetupProbe> run_setup_probe(std::string session_id, nearby::AnchorRung anchor,
                                                   bool force_webrtc, std::vector<wires::Candidate> peer_candidates,
                                                   const nearby::ProbeContext& probe) {
  using namespace detail_lan_probes;
  if (force_webrtc) {
    log::debug(kTarget, "QV_FORCE_WEBRTC=1 — skipping the LAN probe");
    co_return SetupProbe{fail(ErrorKind::Transport, "LAN probe skipped (QV_FORCE_WEBRTC)"), false};
  }
  // Only a platform that says there is no network at all skips the probe: a
  // cost it cannot tell (or no provider) still probes.
  if (platform::current_network_cost() == platform::NetCostClass::Offline &&
      anchor != nearby::AnchorRung::ServerAnyPeer) {
    log::debug(kTarget, "platform reports no local network — skipping the setup LAN probe",
               {{"session", short_id(session_id)}});
    co_return SetupProbe{fail(ErrorKind::Transport, std::string(nearby::kNoLanCandidateConfirmed)), true};
  }
  // Awaited into a local first: g++ 12 destroys an aggregate built around a
  // co_await twice.
  auto probed = co_await nearby::probe_path_candidates(std::move(peer_candidates), probe);
  co_return SetupProbe{std::move(probed), false};
}

boost::asio::awaitable<std::optional<nearby::ConfirmedPath>> lan_reprobe(LanReprobe in,
                                                                         const nearby::ProbeContext& probe) {
  using namespace detail_lan_probes;
  const std::string session = short_id(in.session_id);
  if (in.probe_skipped_no_network && platform::current_network_cost() != platform::NetCostClass::Offline) {
    log::debug(kTarget, "local network came up after a skipped setup probe — dialing the setup candidates",
               {{"session", session}});
    if (auto got = co_await nearby::probe_path_candidates(in.peer_candidates, probe)) co_return std::move(*got);
  }

  std::optional<std::string> sighted;
  if (in.pairing_peers) {
    if (auto s = in.pairing_peers->lookup_pairing_peer(in.peer_device_id); s && s->seen_mono_ms > in.exchange_end_mono_ms) {
      sighted = nearby::candidate_addr_text(s->addr);
    }
  }
  if (sighted) {
    for (const auto& c : in.peer_candidates) {
      if (c.kind == "lan-host" && c.addr == *sighted) {
        sighted.reset();  // probed already
        break;
      }
    }
  }
  if (!sighted) {
    log::debug(kTarget, "lan re-probe skipped: no new LAN sighting since the setup probe", {{"session", session}});
    co_return std::nullopt;
  }
  log::debug(kTarget, "lan re-probe: peer sighted on the LAN since the setup probe",
             {{"session", session}, {"addr", *sighted}});
  std::vector<wires::Candidate> one;
  one.push_back(wires::Candidate{"lan-host", *sighted});
  auto got = co_await nearby::probe_path_candidates(std::move(one), probe);
  if (got) {
    log::info(kTarget, "lan re-probe confirmed — taking LAN, no direct-Wi-Fi group", {{"session", session}});
    co_return std::move(*got);
  }
  log::debug(kTarget, "lan re-probe did not confirm — forming the direct-Wi-Fi group",
             {{"session", session}, {"error", got.error().text}});
  co_return std::nullopt;
}

}  // namespace qv::sessions::guidance
