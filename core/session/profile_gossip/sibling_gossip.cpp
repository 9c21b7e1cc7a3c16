/*
 * Turns a sighting of a nearby device into at most one background follow-up, and carries out a
 * single blocking gossip with a device. The sighting path filters by device class and by the
 * session's shared set of gossiped peers, then hands over to a detached thread that holds the
 * session weakly until it runs. That thread runs the seed-epoch exchange first and the gossip
 * second. The gossip prefers an authenticated BLE link; failing that, a second detached thread
 * runs the exchange and passes its outcome back through a shared answer object, on which the
 * caller waits up to a deadline.
 */
#include "core/session/profile_gossip/sibling_gossip.h"

#include <memory>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/watch.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/seed_epoch_exchange.h"
#include "core/session/profile_gossip/profile_gossip.h"
#include "core/transports/ble/ble_link.h"

namespace qv::session {
namespace sibling_gossip_detail {

constexpr std::string_view kGossipTarget = "qv::svc::account";

// Where the exchange's worker leaves its outcome for the caller that waits.
struct GossipAnswer {
  platform::Watch<bool> came{false};
  // Empty until the worker stores an outcome, so a timeout can be told apart from an exchange that
  // finished with an error.
  NamedMutex<std::optional<Status>> result{"gossip answer lock"};
};

// Reports nothing about which side won; the caller reads the result slot to find out. The clock is
// held by reference and must outlive the wait.
boost::asio::awaitable<void> answer_or_deadline(std::shared_ptr<GossipAnswer> answer,
                                                platform::WatchSubscriber<bool> sub, const WaitClock& clock,
                                                std::uint64_t deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (answer->came.get()) co_return;
  (void)co_await (sub.changed() || clock.sleep_until(deadline));
}

bool is_own_sibling(nearby::NearbyHost& host, std::string_view device) {
  auto cls = host.classify_device(device);
  return cls && *cls == nearby::kDeviceClassOwn;
}

// The thread body of one first meeting.
void follow_up_sibling(const std::weak_ptr<CoreSession>& weak, const std::string& device) {
  // Once locked, this pointer keeps the session alive for the whole follow-up, which
  // run_profile_gossip needs for its shared_from_this.
  auto core = weak.lock();
  if (!core || core->stopping()) return;
  if (auto host = nearby::core_nearby_host(core)) {
    // A failed heal is logged and the gossip below still runs.
    if (Status healed = run_seed_epoch_exchange(core, host, device); !healed) {
      log::debug(kGossipTarget, fmt::format("seed-epoch heal failed: {}", healed.error().text), {{"peer", device}});
    }
  }
  if (Status gossiped = run_profile_gossip(*core, device); !gossiped) {
    log::debug(kGossipTarget, fmt::format("auto profile gossip failed: {}", gossiped.error().text), {{"peer", device}});
  }
}

}  // namespace sibling_gossip_detail

using namespace sibling_gossip_detail;

void gossip_profile_to_peer(CoreSession& core, std::string_view device) {
  // A sighting the routing's thread reports while the session closes (its
  // last owner gone, the routing not yet shut down) has no session to gossip
  // from: taken as owned, the session would throw out of that thread.
  auto shared = core.weak_from_this().lock();
  if (!shared) return;
  auto host = nearby::core_nearby_host(shared);
  if (!host || !is_own_sibling(*host, device)) return;
  // Test and insert share one lock, so of two simultaneous sightings one starts a thread. The
  // device is remembered before the gossip runs, so a failed gossip is not retried at the next
  // sighting while the entry remains.
  const bool first = core.profile_gossip().gossiped_peers.with(
      [&](BoundedSeenSet& seen) { return bounded_seen_insert(seen, std::string(device)); });
  if (!first) return;
  std::weak_ptr<CoreSession> weak = shared;
  PlainThread::start("qv-gossip-peer", [weak, id = std::string(device)] { follow_up_sibling(weak, id); }).detach();
}

void forget_gossiped_peer(CoreSession& core, std::string_view device) {
  core.profile_gossip().gossiped_peers.with([&](BoundedSeenSet& seen) { (void)seen.erase(device); });
}

Status run_profile_gossip(CoreSession& core, const std::string& device, SiblingGossipBounds bounds) {
  auto host = nearby::core_nearby_host(core.shared_from_this());
  if (!host) return fail(ErrorKind::Internal, "profile gossip: no nearby host");
  SafeRuntime* runtime = host->runtime();
  if (!runtime) return fail(ErrorKind::Internal, "profile gossip: no runtime");
  // A sibling on a live certificate link applies the notice as it comes;
  // nothing answers it.
  if (auto handle = host->lookup_ble_handle(device); handle && host->authenticated_ble_peer_for(*handle, device)) {
    // With no session BLE link to send on, control falls through to the exchange below.
    if (auto link = ble::session_ble_link(core)) return link->send_sealed_on_conn(*handle, device, profile_sync_snapshot(core));
  }
  // Copied out so the lock is not held while the exchange runs.
  const GossipExchange exchange = core.profile_gossip().exchange.with([](const auto& e) { return e; });
  if (!exchange) return fail(ErrorKind::Transport, "no gossip exchange on this build");

  // Shared with the worker, which may finish after this call has timed out and still needs
  // somewhere valid to write.
  auto answer = std::make_shared<GossipAnswer>();
  auto sub = answer->came.subscribe();
  std::weak_ptr<CoreSession> weak = core.weak_from_this();
  PlainThread::start("qv-gossip-lane", [weak, device, exchange, answer] {
    Status done = fail(ErrorKind::Transport, "core session is gone");
    if (auto c = weak.lock()) done = exchange(*c, device);
    // Stored before the publish: a waiter woken first could find the slot empty and report a
    // timeout.
    answer->result.with([&](auto& slot) { slot = std::move(done); });
    answer->came.publish(true);
  }).detach();

  const WaitClock& clock = host->clock();
  // With the clock at 5,000 ms and the default bound of 10,000 ms, the wait ends at 15,000.
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(bounds.answer_wait.count());
  (void)runtime->block_on(answer_or_deadline(answer, std::move(sub), clock, deadline));
  // Read whatever ended the wait, so an answer that lands right at the deadline still counts.
  auto got = answer->result.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
  if (!got) {
    return fail(ErrorKind::Transport,
                fmt::format("profile gossip: peer {} did not reach + complete the exchange in {}", device,
                            sessions::guidance::short_duration_text(static_cast<std::uint64_t>(bounds.answer_wait.count()))));
  }
  return std::move(*got);
}

}  // namespace qv::session
