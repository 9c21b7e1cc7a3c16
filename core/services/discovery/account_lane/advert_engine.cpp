/*
 * Sends this device's signed advert over and over and turns the adverts heard from others into
 * appeared and lost reports. The sender and the receiver are blocking loops that share the stop
 * flag, and the sink when the config has one. Each cycle the sender builds a new advert, tries the
 * unicast targets first and multicast second, and treats the cycle as failed only if neither leg
 * carried it. The receiver passes each datagram through the intake, then keeps a table of peers by
 * device id, pruned by age.
 */
#include "core/services/discovery/account_lane/advert_engine.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/services/discovery/account_lane/advert_intake.h"
#include "core/services/discovery/discovery_names.h"
#include "core/wires/lan_discovery/discovery_socket.h"

namespace qv::discovery {
namespace advert_engine_detail {

constexpr std::uint8_t kOffline = 3;
constexpr std::uint64_t kOfflinePollMs = 100;

// The flag goes up before the sink is called, so a sink that asks whether the lane runs already
// gets no, and the other loop ends at its next check.
void report_stopped(const AdvertEngineConfig& c, const QvError& error) {
  c.stop->store(true);
  if (c.sink) c.sink->on_discovery_stopped(error);
}

std::uint64_t ms(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

}  // namespace advert_engine_detail

std::string lan_socket_addr_text(const LanSocketAddr& a) {
  return a.v6 ? fmt::format("[{}]:{}", a.ip, a.port) : fmt::format("{}:{}", a.ip, a.port);
}

// Counts are kept per address and only failures in a row add up. With a limit of 5, four failures
// and one success start again at 0, while a fifth failure mutes the target.
bool UnicastMutes::send_all(const std::vector<std::string>& targets,
                            const std::function<Status(const std::string&)>& send) {
  bool carried = false;
  for (const auto& target : targets) {
    auto it = std::find_if(counts_.begin(), counts_.end(), [&](const auto& e) { return e.first == target; });
    if (it == counts_.end()) {
      counts_.emplace_back(target, 0);
      it = std::prev(counts_.end());
    }
    if (it->second >= kUnicastMuteAfter) continue;
    if (auto sent = send(target); sent) {
      it->second = 0;
      carried = true;
      continue;
    } else {
      ++it->second;
      log::debug(kDiscoveryLogTarget,
                 fmt::format("account-lane unicast advert supplement failed: {}", sent.error().text),
                 {{"target", target}});
    }
    // Reached only after a failed send, since muted targets are skipped above, so each muting is
    // logged once.
    if (it->second >= kUnicastMuteAfter) {
      log::debug(kDiscoveryLogTarget, "muting this unicast advert target until the network cost moves",
                 {{"target", target}, {"failures", it->second}});
    }
  }
  // A muted target that drops out of the list for one call loses its count and is tried again when
  // it returns.
  std::erase_if(counts_, [&](const auto& e) { return std::find(targets.begin(), targets.end(), e.first) == targets.end(); });
  return carried;
}

bool MulticastGate::withheld(bool visibility_known, bool nearby_visible, bool dark_beacon_emitting) {
  const bool withhold = visibility_known && !nearby_visible && dark_beacon_emitting;
  const std::uint8_t next = withhold ? 2 : 1;
  // The exchange sets the new state and returns the old one in a single step, so concurrent
  // senders log a change once. The initial 0 equals neither 1 nor 2, which is why the first
  // decision is logged too.
  if (state_.exchange(next) == next) return withhold;
  if (withhold) {
    log::info(kDiscoveryLogTarget,
              "account advert MULTICAST leg WITHHELD (DA-1: not discoverable, dark beacon emitting) — LAN presence is "
              "now the dark beacon plus the unicast supplement, so a peer that cannot resolve our beacon tokens cannot "
              "see us on LAN");
  } else {
    log::info(kDiscoveryLogTarget, "account advert MULTICAST leg emitting");
  }
  return withhold;
}

void account_advert_send(const AdvertEngineConfig& c) {
  using namespace advert_engine_detail;
  const auto& pacing = *c.pacing;
  UnicastMutes mutes;
  lan::DiscoveryFaultState fault;
  // The last cost seen, or -1 before any (a plain int: GCC 12 takes an
  // optional's value here for one read before it was set).
  int cost_seen = c.net_cost ? c.net_cost() : -1;
  for (;;) {
    if (c.stop->load()) return;
    // Offline: nothing is sent until the network comes back.
    if (c.net_cost && c.net_cost() == kOffline) {
      if (lan::discovery_pause(kOfflinePollMs, *c.stop, pacing) == lan::PauseEnd::Stopped) return;
      continue;
    }
    if (c.net_cost) {
      const std::uint8_t cost = c.net_cost();
      if (cost != cost_seen) {
        cost_seen = cost;
        if (mutes.size() > 0) {
          log::debug(kDiscoveryLogTarget, "network cost moved — un-muting every unicast advert target",
                     {{"targets", mutes.size()}});
          mutes.clear();
        }
      }
    }
    // Copied under the lock and used outside it: a replaced certificate goes out with the next
    // cycle, and the lock is not held while signing or sending.
    const identity::SignedCertBody cert = c.identity.cert->with([](const identity::SignedCertBody& s) { return s; });
    auto advert = build_account_advert(c.identity.account_id, c.identity.fingerprint, cert.body, cert.signature,
                                       c.identity.signing_seed->key(), pacing.clock->unix_ms());
    if (!advert) {
      report_stopped(c, advert.error());
      return;
    }
    const std::vector<std::uint8_t> bytes(advert->begin(), advert->end());
    bool carried = false;
    if (c.unicast_targets) {
      carried = mutes.send_all(c.unicast_targets(),
                               [&](const std::string& ip) { return c.socket->send_unicast(bytes, ip); });
    } else {
      mutes.clear();
    }
    // A withheld leg yields success, so failed unicast sends alone never reach the fault handling
    // below.
    Status multicast = (c.multicast_withheld && c.multicast_withheld()) ? Status{} : c.socket->send_multicast(bytes);
    if (multicast) {
      fault.reset();
    } else if (carried) {
      fault.reset();
      log::debug(kDiscoveryLogTarget, fmt::format("multicast advert refused; the unicast supplement carried it: {}",
                                                  multicast.error().text));
    } else {
      auto r = lan::handle_discovery_fault(multicast.error(), "advert send", *c.socket, *c.stop, fault, pacing);
      // Resuming skips the interval pause and drops the failure counts, so targets muted during
      // the fault are tried again at once.
      if (r.outcome == lan::FaultOutcome::Resume) {
        mutes.clear();
        continue;
      }
      if (r.outcome == lan::FaultOutcome::Fatal) report_stopped(c, r.error.value_or(multicast.error()));
      return;
    }
    // A device that comes to the foreground advertises at once.
    if (lan::discovery_pause(ms(c.timings.advert_interval), *c.stop, pacing) == lan::PauseEnd::Stopped) return;
  }
}

void recv_discovery_advert(const AdvertEngineConfig& c) {
  using namespace advert_engine_detail;
  const auto& pacing = *c.pacing;
  struct Heard {
    LanSocketAddr control;
    std::uint64_t last_mono = 0;
  };
  std::unordered_map<std::string, Heard> peers;
  AdvertIntake intake({c.identity.account_id, c.identity.fingerprint, c.identity.account_key}, c.timings);
  lan::DiscoveryFaultState fault;
  std::uint64_t last_prune = pacing.clock->mono_ms();
  const std::uint64_t lost_after = ms(c.timings.advert_lost_after);
  for (;;) {
    if (c.stop->load()) return;
    // The receive timeout bounds how late a stop or a due prune is noticed on a silent network.
    auto got = c.socket->recv(ms(c.timings.advert_receive));
    if (!got) {
      auto r = lan::handle_discovery_fault(got.error(), "recv", *c.socket, *c.stop, fault, pacing);
      if (r.outcome == lan::FaultOutcome::Resume) continue;
      if (r.outcome == lan::FaultOutcome::Fatal) report_stopped(c, r.error.value_or(got.error()));
      return;
    }
    fault.reset();
    if (got->has_value()) {
      const lan::Datagram& d = **got;
      const std::string_view text(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
      const std::uint64_t wall = pacing.clock->unix_ms();
      const std::uint64_t mono = pacing.clock->mono_ms();
      // The replay set stays locked for the whole check because the owner clears it from another
      // thread on shutdown.
      auto valid = c.live->replay.with(
          [&](AdvertReplaySet& replay) { return intake.take(text, d.source.ip, wall, mono, replay); });
      if (valid) {
        const LanSocketAddr control{d.source.ip, c.control_port, d.source.v6};
        // An existing entry is left untouched here, so the next line can still compare its old
        // address. A known device heard from a new IP is reported as appeared again, without a
        // lost report first.
        auto [it, fresh] = peers.try_emplace(valid->device_id, Heard{control, mono});
        const bool moved = !fresh && it->second.control != control;
        it->second = Heard{control, mono};
        if (fresh || moved) {
          AccountLanePeer peer;
          peer.device_id = valid->device_id;
          peer.cert_body = std::move(valid->cert.body);
          peer.cert_signature = valid->cert.signature;
          peer.control_addr = control;
          peer.discovery_addr = LanSocketAddr{d.source.ip, c.discovery_port, d.source.v6};
          if (c.sink) c.sink->on_peer_appeared(peer);
        }
      }
    }
    const std::uint64_t now = pacing.clock->mono_ms();
    if (now - last_prune >= ms(c.timings.advert_prune)) {
      last_prune = now;
      std::vector<std::string> lost;
      for (auto it = peers.begin(); it != peers.end();) {
        // The first test keeps the unsigned subtraction from wrapping. With a bound of 30000, a
        // peer last heard at 5000 stays at 34999 and is lost at 35000.
        if (now >= it->second.last_mono && now - it->second.last_mono >= lost_after) {
          lost.push_back(it->first);
          it = peers.erase(it);
        } else {
          ++it;
        }
      }
      // Reported after the table is settled; a lost device heard again counts as fresh and appears
      // anew.
      for (const auto& id : lost)
        if (c.sink) c.sink->on_peer_lost(id);
    }
  }
}

}  // namespace qv::discovery
