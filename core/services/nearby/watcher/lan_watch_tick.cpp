/*
 * Applies the direct-group test on both sides of one path probe: to the addresses before they are
 * dialed, and to the connection's own local address once one has answered, since the route taken
 * shows only then. A probe that fails or is refused leaves the previously confirmed address as it
 * was. CandidateFreshness stands apart from that path and shares only the log target with it.
 */
#include "core/services/nearby/watcher/lan_watch_tick.h"

#include <algorithm>

#include "core/obs/log.h"

namespace qv::nearby {

namespace {

constexpr std::string_view kTickTarget = "qv::svc::control";

bool is_link_local_v6(const boost::asio::ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

}  // namespace

bool CandidateFreshness::check(std::uint64_t now_mono_ms, std::uint64_t ttl_ms) {
  const bool stale = stamp_.with([&](std::uint64_t& s) {
    // Taking the smaller of the two times keeps the unsigned subtraction from wrapping: with a
    // stamp of 5'000 and a `now` of 4'000 the age is 0, not a huge number that would count as
    // stale.
    if (now_mono_ms - std::min(now_mono_ms, s) < ttl_ms) return false;
    s = now_mono_ms;
    return true;
  });
  if (stale) {
    log::debug(kTickTarget, "peer LAN candidates are stale; active-wire re-exchange deferred to control-loop integration",
               {{"ttl", ttl_ms / 1000}});
  }
  return stale;
}

bool leaves_through_direct_group(const sm::PeerWifiLinkTable& links, std::string_view session_id_text,
                                 const boost::asio::ip::address& addr) {
  return links.read([&](const sm::PeerWifiLinkRows& rows) {
    for (const auto& [key, row] : rows.rows()) {
      if (row.payload.session_id != session_id_text) continue;
      if (row.state != sm::PeerWifiLinkState::Forming && row.state != sm::PeerWifiLinkState::Up) continue;
      const auto& local = row.payload.details.local_ip;
      // With no address to compare, the link cannot be told apart from the LAN, so whatever `addr`
      // is, it counts as leaving through the group.
      if (!local) return true;
      if (addr.is_loopback()) return true;
      boost::system::error_code ec;
      const auto link_addr = boost::asio::ip::make_address(*local, ec);
      if (ec) continue;
      if (addr.is_v4() && link_addr.is_v4()) {
        const auto a = addr.to_v4().to_bytes();
        const auto b = link_addr.to_v4().to_bytes();
        if (std::equal(a.begin(), a.begin() + 3, b.begin())) return true;
      }
      if (is_link_local_v6(addr) && is_link_local_v6(link_addr)) return true;
    }
    return false;
  });
}

std::vector<wires::Candidate> lan_watch_candidates(const LanWatchTick& t) {
  std::vector<wires::Candidate> out;
  std::size_t on_group = 0;
  for (const auto& c : t.setup) {
    const auto ep = parse_candidate_addr(c.addr);
    // An entry that does not parse is kept, as there is no address to test; the probe gets it
    // unchanged.
    if (ep && leaves_through_direct_group(*t.links, t.session_id_text, ep->address())) {
      ++on_group;
      continue;
    }
    out.push_back(c);
  }
  const std::string peer8 = t.peer_device_id.substr(0, 8);
  if (on_group > 0) {
    log::debug(kTickTarget, "lan watcher skipped setup candidates on the session's direct group",
               {{"peer", peer8}, {"on_group", on_group}});
  }
  const auto sighted = t.sighted ? t.sighted() : std::nullopt;
  if (sighted && !leaves_through_direct_group(*t.links, t.session_id_text, sighted->address())) {
    const std::string text = candidate_addr_text(*sighted);
    // Kind and text must both match. An address that is already listed keeps its place and is not
    // added a second time.
    const bool listed = std::any_of(out.begin(), out.end(),
                                    [&](const wires::Candidate& c) { return c.kind == "lan-host" && c.addr == text; });
    if (!listed) {
      log::debug(kTickTarget, "lan watcher probing the peer's sighted address", {{"peer", peer8}, {"addr", text}});
      out.insert(out.begin(), wires::Candidate{"lan-host", text});
    }
  }
  return out;
}

boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> lan_watch_tick(const LanWatchTick& t) {
  auto list = lan_watch_candidates(t);
  auto probed = co_await probe_path_candidates(std::move(list), t.probe);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  const auto local = probed->connection->local_addr();
  if (local) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(local->ip, ec);
    if (!ec && leaves_through_direct_group(*t.links, t.session_id_text, a)) {
      log::info(kTickTarget, "lan watcher refused a probe that left through the session's direct group",
                {{"peer", t.peer_device_id.substr(0, 8)}, {"local", local->to_string()}});
      // Returned before `confirmed` is set, so the data side does not pick up an address reached
      // over the group.
      co_return std::unexpected(QvError(ErrorKind::Transport, std::string(kLanProbeOnDirectGroup)));
    }
  }
  t.confirmed->set(probed->data_addr);
  co_return std::move(probed->connection);
}

}  // namespace qv::nearby
