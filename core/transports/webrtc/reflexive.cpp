/*
 * Finds the address to show for a server path by gathering on a short-lived peer connection, and
 * remembers it for the LAN address it was found on. Handlers on the stack's threads fill a shared
 * Gathered record and bump its version, which wakes the probing coroutine to look again.
 * address_without_probe reads the same cache entry but never gathers.
 */
#include "core/transports/webrtc/reflexive.h"

#include <deque>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/platform/runtime/timeout.h"
#include "core/transports/webrtc/ice.h"
#include "core/transports/webrtc/ice_trace.h"

namespace qv::transports::webrtc {

namespace asio = boost::asio;

namespace reflexive_internal {

// What a probe's candidate handler collects.
struct Gathered {
  std::mutex mu;
  std::optional<std::string> reflexive;  // the first srflx or relay line
  std::optional<std::string> host;       // the first host line
  bool complete = false;
  platform::Watch<std::uint64_t> changed{0};
  std::uint64_t version = 0;
};

}  // namespace reflexive_internal

using namespace reflexive_internal;

std::string reflexive_address_of(std::string_view line) {
  if (candidate_field(line, 5).empty()) return std::string(line);
  return std::string(candidate_field(line, 4)) + ":" + std::string(candidate_field(line, 5));
}

ReflexiveCache::ReflexiveCache(std::function<LocalIpv4()> local_ipv4) : local_ipv4_(std::move(local_ipv4)) {}

asio::awaitable<std::optional<std::pair<std::string, std::string>>> ReflexiveCache::probe(const WebrtcEnv& env) {
  const std::string kClass(ports::kLaneServerP2p);
  // Read once, before gathering: the result is filed under the network the probe started on, even
  // if the device moves meanwhile.
  const LocalIpv4 local = local_ipv4_();
  {
    std::lock_guard lock(mu_);
    // Two absent LAN addresses compare equal, so a result found without one is reused while there
    // is still none.
    if (entry_ && entry_->local == local) co_return std::pair{kClass, entry_->address};
  }
  std::vector<IceServer> servers = stun_ice_servers();
  auto built = co_await env.build(std::move(servers), false);
  if (!built) co_return std::nullopt;
  std::shared_ptr<PeerConnection> pc = std::move(*built);
  auto g = std::make_shared<Gathered>();
  auto bump = [g] {
    std::uint64_t v;
    {
      std::lock_guard lock(g->mu);
      v = ++g->version;
    }
    g->changed.publish(v);
  };
  pc->on_local_candidate([g, bump](std::optional<IceCandidate> c) {
    {
      std::lock_guard lock(g->mu);
      if (!c) {
        g->complete = true;
      } else {
        const auto type = candidate_type(c->candidate);
        if ((type == "srflx" || type == "relay") && !g->reflexive) g->reflexive = c->candidate;
        if (type == "host" && !g->host) g->host = c->candidate;
      }
    }
    bump();
  });
  (void)pc->create_data_channel(kDataChannelLabel);
  if (auto offer = co_await pc->create_offer()) (void)co_await pc->set_local_description(true, *offer);
  const std::uint64_t deadline = env.clock->mono_ms() + static_cast<std::uint64_t>(env.timings.reflexive_wait.count());
  std::optional<std::string> line;
  for (;;) {
    // Subscribed before the record is read, so that a candidate arriving between the read and the
    // wait is not missed.
    auto sub = g->changed.subscribe();
    {
      std::lock_guard lock(g->mu);
      if (g->reflexive) {
        line = g->reflexive;
        break;
      }
      // Checked after the reflexive line, so one that is already there wins even at the deadline.
      // The host line may be empty too, and the probe then yields none.
      if (g->complete || env.clock->mono_ms() >= deadline) {
        line = g->host;
        break;
      }
    }
    (void)co_await with_timeout(*env.clock, deadline, sub.changed());
  }
  // Replaces the collecting handler before the close, as the result is already settled.
  pc->on_local_candidate([](std::optional<IceCandidate>) {});
  spawn_close_peer_connection(co_await asio::this_coro::executor, env, pc, nullptr);
  if (!line) co_return std::nullopt;
  std::string address = reflexive_address_of(*line);
  {
    std::lock_guard lock(mu_);
    entry_ = Entry{local, address};
  }
  co_return std::pair{kClass, std::move(address)};
}

std::string ReflexiveCache::address_without_probe() {
  const LocalIpv4 local = local_ipv4_();
  {
    std::lock_guard lock(mu_);
    if (entry_ && entry_->local == local) return entry_->address;
  }
  const std::array<std::uint8_t, 4> a = local.value_or(std::array<std::uint8_t, 4>{});
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

}  // namespace qv::transports::webrtc
