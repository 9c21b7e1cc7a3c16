#include "core/services/peer_wifi/state/group_hold.h"

#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/platform/peer_wifi/peer_wifi_names.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/peer_wifi/state/link_liveness.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"

namespace qv::peer_wifi {

// What a hold releases, shared with the watch of its peer so that either
// may release it, and the watch's wake-up for a release made elsewhere.
struct GroupHold::State {
  std::shared_ptr<platform::PeerWifiPlatform> adapter;
  sm::PeerWifiLinkKey key;
  FormedLink link;
  std::shared_ptr<AwdlLinkBridge> awdl_bridge;
  PeerWifiEnv env;
  std::atomic<bool> released{false};
  std::mutex wake_mu;
  std::function<void()> wake;

  void release() {
    if (released.exchange(true)) return;
    {
      // Called under the lock: the watch's frame clears it under the same
      // lock before it goes, so a post never reaches a runtime that is gone.
      std::lock_guard lock(wake_mu);
      if (wake) std::exchange(wake, nullptr)();
    }
    env.table->apply(sm::PeerWifiLinkEvent::close(key, "group released"), env.row_now());
    obs::bump("peer_wifi.teardowns");
    if (awdl_bridge) {
      awdl_bridge->close_awdl_session();
      if (auto awdl = env.awdl_registry->adapter()) awdl->disarm();
    }
    if (adapter) leave_group_of(*adapter, *env.registry, key.link, "group teardown refused by the platform: {}");
  }
};

namespace detail_group_hold {

// Clears the hold's wake-up when the watch's frame goes, however it goes
// (an ended watch, or a runtime destroyed with the watch still asleep).
struct WakeSlot {
  explicit WakeSlot(std::shared_ptr<GroupHold::State> state) : s(std::move(state)) {}
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;
  std::shared_ptr<GroupHold::State> s;
  ~WakeSlot() {
    std::lock_guard lock(s->wake_mu);
    s->wake = nullptr;
  }
};

boost::asio::awaitable<void> watch(std::shared_ptr<GroupHold::State> s) {
  auto wake = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                          boost::asio::steady_timer::time_point::max());
  std::optional<WakeSlot> slot;
  {
    std::lock_guard lock(s->wake_mu);
    s->wake = [wake, ex = wake->get_executor()] { boost::asio::post(ex, [wake] { wake->cancel(); }); };
  }
  slot.emplace(s);
  const WaitClock& clock = *s->env.clock;
  const PeerWifiTimeouts t = s->env.timeouts;
  // Named, not built inside the co_await (GCC 12 frees such temporaries twice).
  std::function<boost::asio::awaitable<PeerAnswer>()> ask = [s, &clock, t] {
    return ask_peer_on_link(s->link, clock, t.liveness_answer_ms);
  };
  std::function<bool()> stopped = [s] { return s->released.load(); };
  auto lost = co_await watch_peer_answers(std::move(ask), clock, t, std::move(stopped), *wake);
  slot.reset();
  if (!lost) {
    if (!s->released.load()) {
      log::info(platform::kPeerWifiLogTarget,
                fmt::format("direct wi-fi peer {} does not answer on its group: its link is not watched",
                            short_device(s->key.peer)),
                {{"gen", s->key.link}});
    }
    co_return;
  }
  const std::string reason = peer_lost_reason(*lost);
  log::info(platform::kPeerWifiLogTarget, fmt::format("direct wi-fi peer {} lost on its group", short_device(s->key.peer)),
            {{"gen", s->key.link}, {"reason", reason}});
  // Reported as the adapter would report a link that went down, so the link
  // table and the front end hear it the one way they hear every link state.
  platform::CorePeerWifiAdapterSink(*s->env.table, *s->env.registry, *s->env.clock)
      .on_adapter_link_state(s->key.link, platform::adapter_link_down(reason));
  run_blocking([&] { s->release(); });
}

}  // namespace detail_group_hold

GroupHold::GroupHold(std::shared_ptr<platform::PeerWifiPlatform> adapter, sm::PeerWifiLinkKey key, FormedLink link,
                     std::shared_ptr<AwdlLinkBridge> awdl_bridge, PeerWifiEnv env)
    : state_(std::make_shared<State>()) {
  state_->adapter = std::move(adapter);
  state_->key = std::move(key);
  state_->link = std::move(link);
  state_->awdl_bridge = std::move(awdl_bridge);
  state_->env = std::move(env);
}

GroupHold::~GroupHold() { release_group(); }

void GroupHold::release_group() { state_->release(); }
bool GroupHold::released() const { return state_->released.load(); }
const sm::PeerWifiLinkKey& GroupHold::key() const { return state_->key; }
const FormedLink& GroupHold::link() const { return state_->link; }

void GroupHold::watch_peer(boost::asio::any_io_executor ex) {
  const State& s = *state_;
  if (s.key.lane == sm::PeerWifiLane::Awdl || !s.link.peer_ip || !s.link.peer_port || s.env.timeouts.liveness_interval_ms == 0)
    return;
  boost::asio::co_spawn(boost::asio::make_strand(ex), detail_group_hold::watch(state_), boost::asio::detached);
}

void drop_peer_wifi_group_hold(std::unique_ptr<GroupHold> hold) {
  if (hold) hold->release_group();
}

bool leave_group_of(platform::PeerWifiPlatform& adapter, platform::PeerWifiRegistry& registry, std::uint64_t link,
                    std::string_view refused_message) {
  const bool owner = registry.with([&](platform::PeerWifiRegistryState& r) {
    if (r.last_group_link != link || link == 0) return false;
    r.last_group_link = 0;
    return true;
  });
  if (!owner) return false;
  if (auto left = adapter.leave_group(); !left) {
    log::warn(platform::kPeerWifiLogTarget, fmt::format(fmt::runtime(refused_message), format_qv_error(left.error())));
  }
  return true;
}

void note_group_owner(platform::PeerWifiRegistry& registry, std::uint64_t link) {
  registry.with([&](platform::PeerWifiRegistryState& r) { r.last_group_link = link; });
}

}  // namespace qv::peer_wifi
