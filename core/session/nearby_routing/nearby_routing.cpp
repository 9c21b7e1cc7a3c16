#include "core/session/nearby_routing/nearby_routing.h"

#include <fmt/format.h>

#include "core/domain/saturating.h"
#include "core/domain/lan_ports.h"
#include "core/obs/log.h"
#include "core/services/discovery/discovery_names.h"
#include "core/domain/crypto/random.h"
#include "core/services/friends/friend_advert_tags.h"
#include "core/services/friends/lan_unicast_targets.h"
#include "core/wires/lan_discovery/discovery_fault.h"
#include "core/wires/lan_discovery/discovery_socket.h"
#include "core/wires/lan_discovery/local_ipv4.h"

namespace qv::nearby {

namespace {

constexpr std::string_view kNoLanAddress = "this device has no reachable LAN IPv4 address — connect it to Wi-Fi";
constexpr std::string_view kBleAdvertiserStuck =
    "there is no LAN address for the advertiser, and Bluetooth is on and visible but its beacon is not on the air — the "
    "app restarted its own advertiser and the system refused every attempt";
constexpr std::string_view kNoRadioForVisibility =
    "no radio can carry visibility — connect to Wi-Fi, or turn Bluetooth on and make this device visible";

// The IP part of "ip:port" or "[ip]:port".
std::string routing_host_of(const std::string& addr) {
  std::string host = addr;
  if (auto colon = addr.rfind(':'); colon != std::string::npos) host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

namespace {
// The stop flag of the routing loop running on this thread, if any.
thread_local const std::atomic<bool>* routing_loop_on_this_thread = nullptr;
}  // namespace

// A loop on a thread of its own with its stop flag. Stopping raises the flag
// and waits for the thread, unless called from that thread (the last owner
// may be dropped there), which only detaches it.
struct NearbyRouting::LoopThread {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  PlainThread thread;

  static std::shared_ptr<LoopThread> start(std::string_view name, std::function<void(std::atomic<bool>&)> body) {
    auto t = std::make_shared<LoopThread>();
    auto flag = t->stop;
    t->thread = PlainThread::start(name, [flag, body = std::move(body)] {
      routing_loop_on_this_thread = flag.get();
      body(*flag);
    });
    return t;
  }
  void halt() {
    lan::raise_discovery_stop(*stop);
    if (!thread.joinable()) return;
    if (routing_loop_on_this_thread == stop.get()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

struct NearbyRouting::AdvertRun {
  std::shared_ptr<discovery::NearbyAdvertiser> advertiser;
  std::shared_ptr<LoopThread> loop;
};

// Feeds every sighting of the nearby scan into the registry, then to the shell.
class NearbyRouting::Sightings final : public discovery::NearbyDiscoveryListener {
 public:
  explicit Sightings(std::weak_ptr<NearbyRouting> owner) : owner_(std::move(owner)) {}
  void on_device_appeared(const discovery::NearbyDevice& d) override {
    auto r = owner_.lock();
    if (!r) return;
    std::optional<discovery::NearbyDevice> filed;
    if (r->config_.lan_sighting) {
      filed = r->config_.lan_sighting(*r->registry_, d);
    } else if (d.device_id != friends::kDarkAdvertDeviceId) {
      r->registry_->upsert_lan_advert(d);
      filed = d;
    }
    if (!filed) return;
    if (auto shell = r->shell_listener_.with([](auto& l) { return l; })) shell->on_device_appeared(*filed);
    r->registry_->note_sighted(filed->device_id);
  }
  void on_device_lost(const std::string& device_id) override {
    auto r = owner_.lock();
    if (!r) return;
    r->registry_->lan_lost(device_id);
    if (auto shell = r->shell_listener_.with([](auto& l) { return l; })) shell->on_device_lost(device_id);
  }
  void on_discovery_stopped(const QvError& e) override {
    auto r = owner_.lock();
    if (!r) return;
    if (auto shell = r->shell_listener_.with([](auto& l) { return l; })) shell->on_discovery_stopped(e);
  }

 private:
  std::weak_ptr<NearbyRouting> owner_;
};

NearbyRouting::NearbyRouting(std::shared_ptr<discovery::UnifiedRegistry> registry, NearbyRoutingConfig config)
    : registry_(std::move(registry)), config_(std::move(config)) {
  if (!config_.interface_source) config_.interface_source = lan::probing_interface_source();
  if (!config_.notifier) config_.notifier = lan::net_change_notifier();
}

std::shared_ptr<NearbyRouting> NearbyRouting::create(std::shared_ptr<discovery::UnifiedRegistry> registry,
                                                     NearbyRoutingConfig config) {
  return std::shared_ptr<NearbyRouting>(new NearbyRouting(std::move(registry), std::move(config)));
}

NearbyRouting::~NearbyRouting() { shutdown(); }

void NearbyRouting::shutdown() {
  net_subscription_.reset();
  stop_advert_run();
  stop_lan_watch();
  stop_visibility_timer();
  if (auto t = sweep_task_.with([](auto& s) { return std::move(s); })) t->halt();
  if (auto d = discovery_.with([](auto& s) { return s; })) d->stop();
}

std::uint16_t NearbyRouting::discovery_port() const {
  return config_.discovery_port ? config_.discovery_port : lan::kDiscoveryPort;
}
std::uint16_t NearbyRouting::control_port() const {
  return config_.control_port ? config_.control_port : lan::kControlPort;
}

void NearbyRouting::start_background() {
  std::weak_ptr<NearbyRouting> weak = weak_from_this();
  const auto* pacing = config_.pacing;
  sweep_task_.with([&](auto& slot) {
    if (slot) return;
    slot = LoopThread::start("qv-unified-sweep", [weak, pacing](std::atomic<bool>& stop) {
      for (;;) {
        if (lan::discovery_pause(discovery::kUnifiedSweepPeriodMs, stop, *pacing) == lan::PauseEnd::Stopped) return;
        auto self = weak.lock();
        if (!self || stop.load()) return;
        self->registry_->periodic_sweep();
      }
    });
  });
}

Result<std::string> NearbyRouting::pairing_lan_addr() {
  auto ip = config_.interface_source();
  if (!ip) return fail(ErrorKind::Transport, std::string(kNoLanAddress));
  return fmt::format("{}:{}", lan::ipv4_text(*ip), control_port());
}

Result<std::shared_ptr<lan::DiscoverySocket>> NearbyRouting::discovery_socket() {
  if (auto s = socket_.with([](auto& s) { return s; })) return s;
  auto opened = lan::lan_discovery_socket(discovery_port(), config_.interface_source, true);
  if (!opened) return opened;
  return socket_.with([&](auto& s) {
    if (!s) s = *opened;
    return s;
  });
}

// --- visibility ---------------------------------------------------------------

bool NearbyRouting::nearby_visible() const {
  return visibility_.with([](const auto& v) { return v.visible; });
}

void NearbyRouting::set_visibility_listener(std::shared_ptr<VisibilityListener> listener) {
  visibility_.with([&](auto& v) { v.listener = std::move(listener); });
}

void NearbyRouting::tell_visibility(bool visible) {
  if (auto l = visibility_.with([](auto& v) { return v.listener; })) l->on_visibility_changed(visible);
}

bool NearbyRouting::nearby_visible_now() {
  const std::uint64_t now = config_.clock->mono_ms();
  bool ended = false;
  const bool visible = visibility_.with([&](auto& v) {
    if (v.visible && v.deadline && now >= *v.deadline) {
      v.visible = false;
      v.deadline.reset();
      ended = true;
    }
    return v.visible;
  });
  if (ended) {
    tell_visibility(false);
    if (auto hide = ble_visibility_.with([](const auto& h) { return h.set_visible; })) hide(false);
  }
  return visible;
}

void NearbyRouting::stop_visibility_timer() {
  if (auto t = visibility_timer_.with([](auto& s) { return std::move(s); })) t->halt();
}

// A timed visibility also ends when no advert pass checks it (the advertiser
// failed to start, or stopped for good).
void NearbyRouting::arm_visibility_timer(std::uint64_t deadline) {
  stop_visibility_timer();
  std::weak_ptr<NearbyRouting> weak = weak_from_this();
  const auto* pacing = config_.pacing;
  auto t = LoopThread::start("qv-vis-deadline", [weak, pacing, deadline](std::atomic<bool>& stop) {
    const std::uint64_t now = pacing->clock->mono_ms();
    if (deadline > now && lan::discovery_pause(deadline - now, stop, *pacing) == lan::PauseEnd::Stopped) return;
    while (!stop.load() && pacing->clock->mono_ms() < deadline) {
      if (lan::discovery_pause(deadline - pacing->clock->mono_ms(), stop, *pacing) == lan::PauseEnd::Stopped) return;
    }
    if (auto self = weak.lock(); self && !stop.load()) self->nearby_visible_now();
  });
  visibility_timer_.with([&](auto& s) { s = std::move(t); });
}

Status NearbyRouting::nearby_visibility_advert(bool visible, std::uint32_t timeout_secs) {
  const auto addr = pairing_lan_addr();
  const auto ble = ble_visibility_.with([](const auto& h) { return h; });
  // Without a LAN address only Bluetooth can carry visibility, and only with
  // its beacon on the air.
  if (visible && !addr) {
    const auto [can, up] = ble.can_carry_and_up ? ble.can_carry_and_up() : std::pair{false, false};
    if (!can) return fail(ErrorKind::NoRadioAvailable, std::string(kNoRadioForVisibility));
    if (!up) return fail(ErrorKind::BluetoothAdvertiserStuck, std::string(kBleAdvertiserStuck));
  }
  stop_advert_run();
  stop_lan_watch();
  stop_visibility_timer();
  const std::uint64_t now = config_.clock->mono_ms();
  std::optional<std::uint64_t> deadline;
  if (visible && timeout_secs > 0) {
    const std::uint64_t add = static_cast<std::uint64_t>(timeout_secs) * 1000;
    deadline = add_saturating(now, add);
  }
  visibility_.with([&](auto& v) {
    v.visible = visible;
    v.deadline = deadline;
  });
  tell_visibility(visible);
  if (ble.set_visible) ble.set_visible(visible);
  if (visible) {
    if (deadline) arm_visibility_timer(*deadline);
    if (addr) return start_friend_lan_service();
    start_lan_watch("BLE carries visibility alone until a LAN address appears");
    return {};
  }
  registry_->clear_for_visibility_off();
  return {};
}

// --- LAN watch ------------------------------------------------------------------

void NearbyRouting::stop_lan_watch() {
  lan_watch_waiting_ = false;
  if (auto t = lan_watch_.with([](auto& s) { return std::move(s); })) t->halt();
}

void NearbyRouting::start_lan_watch(std::string_view reason) {
  log::warn(discovery::kDiscoveryLogTarget, fmt::format("no LAN address for the advertiser — {}", reason),
            {{"retry_s", kLanWatchRetryMs / 1000}});
  lan_watch_waiting_ = true;
  std::weak_ptr<NearbyRouting> weak = weak_from_this();
  auto notifier = config_.notifier;
  const auto* pacing = config_.pacing;
  auto t = LoopThread::start("qv-lan-watch", [weak, notifier, pacing](std::atomic<bool>& stop) {
    for (;;) {
      const std::uint64_t seen = notifier->version();
      // Wait 5 s, or less when the network changes.
      const std::uint64_t began = pacing->clock->mono_ms();
      while (!stop.load() && notifier->version() == seen && pacing->clock->mono_ms() - began < kLanWatchRetryMs) {
        if (lan::discovery_pause(100, stop, *pacing) == lan::PauseEnd::Stopped) return;
      }
      if (notifier->version() != seen) {
        log::debug(discovery::kDiscoveryLogTarget, "local network edge — checking for a LAN address to advertise on",
                   {{"edge_open", notifier->open()}});
      }
      auto self = weak.lock();
      if (!self || stop.load() || !self->lan_watch_waiting_.load()) return;
      if (!self->pairing_lan_addr()) continue;
      if (auto r = self->start_friend_lan_service(); r) {
        self->lan_watch_waiting_ = false;
        log::info(discovery::kDiscoveryLogTarget, "a LAN address appeared under a live visibility — advertiser adopted it");
        return;
      } else {
        log::warn(discovery::kDiscoveryLogTarget, "a LAN address appeared but the advertiser still would not start",
                  {{"err", r.error().text}});
      }
    }
  });
  // Stopping the previous watch from its own thread is not possible; the new
  // one replaces it and the old one ends through the waiting flag.
  std::shared_ptr<LoopThread> old = lan_watch_.with([&](auto& s) { return std::exchange(s, std::move(t)); });
  if (old) {
    lan::raise_discovery_stop(*old->stop);
    old->thread.detach();
  }
}

// --- advert run -----------------------------------------------------------------

std::vector<std::string> NearbyRouting::unicast_targets() {
  std::vector<std::string> known;
  for (const auto& r : registry_->snapshot()) {
    if (!(r.same_account || r.paired || r.friend_account_id) || !r.lan_control_addr) continue;
    known.push_back(routing_host_of(*r.lan_control_addr));
  }
  // Only this network's private addresses: a row's address may be one its
  // device had on another network, or one a peer claimed.
  std::optional<std::string> own;
  if (auto ip = config_.interface_source()) own = lan::ipv4_text(*ip);
  return friends::lan_unicast_targets(known, own, config_.unicast_targets_cap);
}

void NearbyRouting::stop_advert_run() {
  auto run = advert_run_.with([](auto& s) { return std::move(s); });
  if (run && run->loop) run->loop->halt();
}

bool NearbyRouting::advert_running() const {
  return advert_run_.with([](const auto& s) { return s && s->loop && !s->loop->stop->load(); });
}

NearbyIdentity NearbyRouting::advertised_identity() const {
  NearbyIdentity own = config_.identity;
  if (config_.display_name) own.display_name = config_.display_name();
  return own;
}

Status NearbyRouting::start_friend_lan_service() {
  stop_advert_run();
  auto socket = discovery_socket();
  if (!socket) return std::unexpected(socket.error());
  auto addr = pairing_lan_addr();
  if (!addr) return std::unexpected(addr.error());
  const NearbyIdentity own = advertised_identity();
  discovery::NearbyAdvert fields;
  fields.alias = own.display_name;
  fields.device_type = own.device_type;
  fields.fingerprint = own.tls_fingerprint;
  fields.orv = {own.device_id, own.device_type, *addr, std::string(discovery::kNearbyOwnOs)};
  fields.identity_token = own.ble_token;
  std::weak_ptr<NearbyRouting> weak = weak_from_this();
  discovery::NearbyAdvertSources sources;
  sources.visible_now = [weak] {
    auto self = weak.lock();
    return self && self->nearby_visible_now();
  };
  sources.visible_targets = [weak] {
    auto self = weak.lock();
    return self ? self->unicast_targets() : std::vector<std::string>{};
  };
  sources.friend_tokens = config_.friend_tokens;
  if (config_.dark_advert) {
    // A new secret each run: the alias a hidden device goes by changes with
    // every epoch and every advertiser start.
    const auto run_secret = crypto::random_array<32>();
    sources.dark_advert = [dark = config_.dark_advert, run_secret, lan_addr = *addr] {
      return dark(run_secret, lan_addr);
    };
    sources.dark_targets = sources.visible_targets;
  }
  auto advertiser = std::make_shared<discovery::NearbyAdvertiser>(std::move(fields), *socket, std::move(sources));
  const auto interval = config_.advert_interval_ms;
  const auto* pacing = config_.pacing;
  auto run = std::make_shared<AdvertRun>();
  run->advertiser = advertiser;
  run->loop = LoopThread::start("qv-nearby-adv", [advertiser, interval, pacing](std::atomic<bool>& stop) {
    discovery::run_nearby_advert_loop(interval, *advertiser, stop, *pacing);
  });
  advert_run_.with([&](auto& s) { s = std::move(run); });
  return {};
}

// --- scan verbs -----------------------------------------------------------------

void NearbyRouting::set_shell_nearby_listener(std::shared_ptr<discovery::NearbyDiscoveryListener> listener) {
  shell_listener_.with([&](auto& l) { l = std::move(listener); });
}

Result<std::shared_ptr<discovery::NearbyDiscovery>> NearbyRouting::nearby_discovery() {
  if (auto d = discovery_.with([](auto& s) { return s; })) return d;
  std::weak_ptr<NearbyRouting> weak = weak_from_this();
  auto made = std::make_shared<discovery::NearbyDiscovery>(
      config_.identity.tls_fingerprint,
      [weak]() -> Result<std::shared_ptr<lan::DiscoverySocket>> {
        auto self = weak.lock();
        if (!self) return fail(ErrorKind::Transport, "nearby discovery runtime: core session closed");
        return self->discovery_socket();
      },
      control_port(), *config_.pacing, config_.stale_window_ms);
  made->set_listener(std::make_shared<Sightings>(weak));
  bool stored = false;
  auto d = discovery_.with([&](auto& s) {
    if (!s) {
      s = made;
      stored = true;
    }
    return s;
  });
  if (stored) {
    // Every local network change re-creates the scan socket.
    std::weak_ptr<discovery::NearbyDiscovery> weak_d = d;
    net_subscription_ = config_.notifier->subscribe([weak_d](std::uint64_t) {
      if (auto nd = weak_d.lock()) nd->renew_scan_socket();
    });
  }
  return d;
}

Status NearbyRouting::start_nearby_discovery() {
  auto d = nearby_discovery();
  if (!d) return std::unexpected(d.error());
  nearby_held_by_discovery_ = false;
  if (auto r = (*d)->start(); !r) return r;
  (*d)->bump_start_counter();
  return {};
}

void NearbyRouting::stop_nearby_discovery() {
  // The LAN discovery still needs the scan: it keeps it and stops it later.
  if (lan_discovery_on_.load()) {
    nearby_held_by_discovery_ = true;
    return;
  }
  if (auto d = discovery_.with([](auto& s) { return s; }); d && d->running()) d->stop();
}

Status NearbyRouting::hold_nearby_for_discovery() {
  lan_discovery_on_ = true;
  if (is_nearby_discovering()) return {};
  nearby_held_by_discovery_ = true;
  auto d = nearby_discovery();
  if (!d) return std::unexpected(d.error());
  return (*d)->start();
}

void NearbyRouting::release_nearby_for_discovery() {
  lan_discovery_on_ = false;
  if (!nearby_held_by_discovery_.exchange(false)) return;
  stop_nearby_discovery();
}

bool NearbyRouting::is_nearby_discovering() const {
  if (nearby_held_by_discovery_.load()) return false;
  auto d = discovery_.with([](const auto& s) { return s; });
  return d && d->running();
}

Result<std::uint32_t> NearbyRouting::rescan_nearby() {
  if (!is_nearby_discovering()) {
    return std::unexpected(discovery::NearbyScanError::of(discovery::NearbyScanError::Kind::NotRunning).to_qv_error());
  }
  auto d = nearby_discovery();
  if (!d) return std::unexpected(d.error());
  if (auto r = (*d)->start(); !r) return std::unexpected(r.error());  // restarts an ended loop
  const std::uint64_t now = config_.clock->mono_ms();
  std::optional<std::uint32_t> wait;
  last_rescan_.with([&](auto& last) {
    if (last) {
      const std::uint64_t elapsed = now > *last ? now - *last : 0;
      if (elapsed < config_.rescan_cooldown_ms) {
        wait = static_cast<std::uint32_t>(config_.rescan_cooldown_ms - elapsed);
        return;
      }
    }
    last = now;
  });
  if (wait) {
    log::debug(discovery::kDiscoveryLogTarget, "rescan inside the cool-down — no-op", {{"left_ms", *wait}});
    return *wait;
  }
  auto advertiser = advert_run_.with([](auto& s) { return s ? s->advertiser : nullptr; });
  if (advertiser) {
    if (auto r = advertiser->build_nearby_advert(); !r) {
      const QvError e = r.error().wrapped().value_or(r.error().to_qv_error());
      log::warn(discovery::kDiscoveryLogTarget, fmt::format("rescan advert not sent: {}", e.text));
    }
  }
  if (auto restart = ble_rescan_.with([](const auto& f) { return f; })) restart();
  log::debug(discovery::kDiscoveryLogTarget, "rescan ran");
  return static_cast<std::uint32_t>(config_.rescan_cooldown_ms);
}

void NearbyRouting::set_ble_visibility(BleVisibility hooks) {
  ble_visibility_.with([&](auto& h) { h = std::move(hooks); });
}

void NearbyRouting::set_ble_rescan(std::function<void()> restart_ble_scan) {
  ble_rescan_.with([&](auto& f) { f = std::move(restart_ble_scan); });
}

}  // namespace qv::nearby
