/*
 * Turns host, join and leave requests into NetworkManager calls over GDBus and reports each
 * formation's progress to a sink. After its checks, a host or join raises generation_, reports
 * Forming and adds a volatile profile; hosting then polls for an address on the caller's thread,
 * joining on a thread of its own. The polling loops keep the generation they started with and stop
 * once a later formation, a leave or the destructor has raised it. mu_ guards the sink, group,
 * home, link, last lanes and thread list, and is not held during bus calls or sink callbacks. A
 * watcher thread re-reads the lanes on bus signals.
 */
#include "desktop/peer_wifi/nm/nm_peer_wifi_platform.h"

#include <net/if.h>

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/platform/dbus/gdbus_call.h"
#include "core/platform/peer_wifi/adapter_link_report.h"
#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/platform/posix/write_atomic.h"
#include "desktop/peer_wifi/nm/nm_bus_reads.h"
#include "desktop/peer_wifi/nm/nm_profiles.h"

namespace qv::desktop {
namespace nm_platform_detail {

using namespace nm_bus;
using platform::PlatformLaneState;

constexpr guint32 kDeviceTypeWifi = 2;
// A bit mask for WirelessCapabilities: 0xff & 0x40 is non-zero, so that device can host; 0x3f &
// 0x40 is 0, so that one can only join.
constexpr guint32 kWifiCapAp = 0x40;
constexpr guint32 kActiveActivated = 2;
// The pause between two readings in the polling loops. At this step the 12 s join wait holds at
// most 48 full sleeps.
constexpr std::uint64_t kStepMs = 250;
// The failure texts of join_wait and host_group spell out 12s and 20s by hand, so a change of
// these two limits has to be made there as well.
constexpr std::uint64_t kJoinWaitMs = 12'000;
constexpr std::uint64_t kHostWaitMs = 20'000;
constexpr std::uint64_t kAutoconnectWaitMs = 10'000;
constexpr std::uint16_t kGroupPort = 53318;

// Actions that change the network may raise the system's authorisation prompt.
constexpr GDBusCallFlags kInteractive = G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION;

bool ours(const ProfileFacts& f) { return f.id.starts_with(kNmProfilePrefix); }

// A profile of this program is named after its process and its formation:
// the prefix, the owner tag, "-" and the formation's number.
std::string profile_id(std::uint64_t link) {
  return std::string(kNmProfilePrefix) + platform::own_owner_tag() + "-" + std::to_string(link);
}

// Whether a profile of this program was left by a process that is gone. A
// name that carries no owner (an earlier form of the name) counts as left.
bool left_by_a_stopped_run(const ProfileFacts& f) {
  // Call this only after ours() has held for the profile: substr throws std::out_of_range when the
  // id is shorter than the prefix.
  const std::string_view rest = std::string_view(f.id).substr(kNmProfilePrefix.size());
  // With the prefix cut off, "3" has no dash and so no owner, while "1-t500-7" goes to the tag
  // parser, which yields the process id and its start time. A tag that does not parse also counts
  // as left.
  const auto owner = rest.find('-') == std::string_view::npos ? std::nullopt : platform::parse_owner_tag(rest);
  // The start time is compared along with the id because the system reuses process ids. A state
  // other than Gone keeps the profile.
  return !owner || platform::owner_state(owner->pid, owner->started) == platform::OwnerState::Gone;
}

// An empty grant, from a failed GetPermissions call or an entry absent from its answer, ends as
// PermissionMissing just like "no".
PlatformLaneState permission_lane(const std::optional<std::string>& grant) {
  // "auth": the system asks the user when the call is made.
  if (grant == "yes" || grant == "auth") return PlatformLaneState::ready();
  return PlatformLaneState::disabled(PlatformLaneState::Reason::PermissionMissing, PlatformLaneState::Enable::Unassisted);
}

}  // namespace nm_platform_detail

namespace nmd = nm_platform_detail;

// Connects, starts the watcher through the constructor and records the first lanes. The adapter
// keeps a reference to options.clock, not a copy, so a clock passed in must outlive it.
std::shared_ptr<NmPeerWifiPlatform> NmPeerWifiPlatform::open(const NmPeerWifiOptions& options) {
  platform::GErrorSlot e;
  GDBusConnection* bus = nullptr;
  if (options.bus_address.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e.error);
  } else {
    // The message-bus flag makes GDBus perform the Hello handshake, without which a bus daemon
    // does not route calls for this connection.
    bus = g_dbus_connection_new_for_address_sync(
        options.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e.error);
  }
  if (!bus) {
    log::warn(kNmLogTarget, "peer-wifi: the system bus cannot be reached", {{"err", e.text()}});
    return nullptr;
  }
  // make_shared cannot reach the private constructor. The adapter takes over the reference to bus
  // and gives it back in its destructor.
  std::shared_ptr<NmPeerWifiPlatform> adapter(
      new NmPeerWifiPlatform(bus, options.clock ? *options.clock : system_wait_clock()));
  {
    // This is the baseline for on_bus_change. While last_lanes_ is empty, even an unrelated signal
    // would compare as a change. The lanes are read before locking so that mu_ is not held across
    // bus calls.
    const auto lanes = adapter->lane_states();
    std::lock_guard lock(adapter->mu_);
    adapter->last_lanes_ = lanes;
  }
  return adapter;
}

NmPeerWifiPlatform::NmPeerWifiPlatform(GDBusConnection* bus, const WaitClock& clock) : bus_(bus), clock_(clock) {
  watch_context_ = g_main_context_new();
  watch_loop_ = g_main_loop_new(watch_context_, FALSE);
  std::promise<void> subscribed;
  auto ready = subscribed.get_future();
  watcher_ = std::thread([this, &subscribed] {
    // GDBus delivers signals to the context that is the thread's default at the moment of
    // subscribing, so this push must come before both subscriptions. Otherwise the callbacks would
    // go to the global context, which this loop does not run.
    g_main_context_push_thread_default(watch_context_);
    // Only the manager and its devices carry the switches, permissions and
    // capabilities the lanes read; access points announce signal strength
    // every few seconds and are not worth a reading.
    auto on_signal = +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant*,
                         gpointer self) {
      // A path such as /org/freedesktop/NetworkManager/Devices/3 passes, while one under
      // /org/freedesktop/NetworkManager/AccessPoint/ is ignored without a bus call. The lambda
      // captures nothing because GDBus needs a plain function pointer; the adapter arrives as the
      // user data.
      const std::string_view p = path ? path : "";
      if (p == nmd::kNmPath || p.starts_with("/org/freedesktop/NetworkManager/Devices/"))
        static_cast<NmPeerWifiPlatform*>(self)->on_bus_change();
    };
    // The null interface and path match this signal from every object of the service, so the
    // narrowing to manager and devices is left to the callback.
    const guint props = g_dbus_connection_signal_subscribe(bus_, nmd::kNm, nullptr, "PropertiesChanged", nullptr, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    const guint perms = g_dbus_connection_signal_subscribe(bus_, nmd::kNm, nmd::kNm, "CheckPermissions", nmd::kNmPath, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    subscribed.set_value();
    g_main_loop_run(watch_loop_);
    g_dbus_connection_signal_unsubscribe(bus_, props);
    g_dbus_connection_signal_unsubscribe(bus_, perms);
    g_main_context_pop_thread_default(watch_context_);
  });
  // Holds the constructor until both subscriptions exist, so the first lanes that open() reads are
  // read with the watcher already listening. The thread also uses the local promise by reference.
  ready.wait();
}

// The order matters: the flag and the raised generation end the polling loops, then the workers
// are joined, then the watcher stops, and the context and bus they all used are released last.
NmPeerWifiPlatform::~NmPeerWifiPlatform() {
  closing_ = true;
  // join_wait and teardown test generation_ at the top of their loops and not closing_, so both
  // have to change.
  ++generation_;
  join_threads();
  g_main_loop_quit(watch_loop_);
  if (watcher_.joinable()) watcher_.join();
  // Callbacks already queued on the watch context are dropped with it.
  while (g_main_context_iteration(watch_context_, FALSE)) {
  }
  g_main_loop_unref(watch_loop_);
  g_main_context_unref(watch_context_);
  g_object_unref(bus_);
}

// The list is swapped out under the lock and joined outside it, because a worker may need mu_ to
// finish, for instance to fetch the sink for a report. The loop runs again to catch threads
// started meanwhile. A worker must not call this, as it would wait for itself.
void NmPeerWifiPlatform::join_threads() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

// The body usually outlives the call that started it, so callers capture values rather than
// references to their locals. The captured this stays valid because the destructor joins the list.
void NmPeerWifiPlatform::start_thread(std::function<void()> body) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(body));
}

// Lets an ordinary thread block on the coroutine clock by running a private io_context. A
// cancellation is noticed at the next 50 ms slice instead of at the deadline.
bool NmPeerWifiPlatform::sleep_until(std::uint64_t deadline_ms, std::uint64_t generation) const {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, clock_.sleep_until(deadline_ms), [&done](std::exception_ptr) { done = true; });
  // The short slices let a leave, a newer formation or a closing adapter stop
  // a sleeper on a clock that may not move again.
  auto current = [&] { return !closing_ && generation_ == generation; };
  while (!done && current()) io.run_for(std::chrono::milliseconds(50));
  // A sleep that finished but whose formation was replaced in the same slice still returns false,
  // so the caller stops.
  return done && current();
}

void NmPeerWifiPlatform::set_link_sink(std::shared_ptr<platform::PeerWifiAdapterSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

// Hands out a counted copy, so the sink stays alive during a callback even if set_link_sink
// replaces it, and the callback runs without mu_.
std::shared_ptr<platform::PeerWifiAdapterSink> NmPeerWifiPlatform::sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void NmPeerWifiPlatform::report(std::uint64_t link, const platform::AdapterLinkReport& r) const {
  // With no sink set the report is dropped, not kept for a later one.
  if (auto s = sink()) s->on_adapter_link_state(link, r);
}

// Picks the first Wi-Fi device in NetworkManager's order and ignores further ones. A failed
// GetDevices call looks the same to callers as a machine without Wi-Fi.
std::optional<std::string> NmPeerWifiPlatform::wifi_device() const {
  platform::GVariantRef devices = platform::gdbus_call(bus_, nmd::kNm, nmd::kNmPath, nmd::kNm, "GetDevices", nullptr, G_VARIANT_TYPE("(ao)"));
  if (!devices) return std::nullopt;
  for (const auto& path : nmd::object_list(devices.get())) {
    if (nmd::prop_u32(bus_, path, nmd::kDeviceIface, "DeviceType") == nmd::kDeviceTypeWifi) return path;
  }
  return std::nullopt;
}

// Works out the lanes from live bus readings, in the order host, join and a third that stays
// unavailable here. A missing device outranks the radio switches, and these outrank permissions.
platform::PlatformLaneStates NmPeerWifiPlatform::lane_states() const {
  const auto device = wifi_device();
  if (!device) return {nmd::PlatformLaneState::unavailable(), nmd::PlatformLaneState::unavailable(), nmd::PlatformLaneState::unavailable()};
  std::optional<nmd::PlatformLaneState> radio;
  // A switch that cannot be read counts as off. The hardware switch is tested first because
  // software cannot turn it back on, hence Unassisted, whereas WirelessEnabled can be set by a
  // program, hence Auto.
  if (!nmd::prop_bool(bus_, nmd::kNmPath, nmd::kNm, "WirelessHardwareEnabled").value_or(false)) {
    radio = nmd::PlatformLaneState::disabled(nmd::PlatformLaneState::Reason::RadioOff, nmd::PlatformLaneState::Enable::Unassisted);
  } else if (!nmd::prop_bool(bus_, nmd::kNmPath, nmd::kNm, "WirelessEnabled").value_or(false)) {
    radio = nmd::PlatformLaneState::disabled(nmd::PlatformLaneState::Reason::RadioOff, nmd::PlatformLaneState::Enable::Auto);
  }
  std::optional<std::string> control, share;
  if (platform::GVariantRef perms = platform::gdbus_call(bus_, nmd::kNm, nmd::kNmPath, nmd::kNm, "GetPermissions", nullptr,
                                                         G_VARIANT_TYPE("(a{ss})"))) {
    GVariant* map = g_variant_get_child_value(perms.get(), 0);
    const gchar* v = nullptr;
    // "&s" lends a pointer into the map instead of copying, so the text has to be in control and
    // share before the map is released below.
    if (g_variant_lookup(map, "org.freedesktop.NetworkManager.network-control", "&s", &v)) control = v;
    if (g_variant_lookup(map, "org.freedesktop.NetworkManager.wifi.share.protected", "&s", &v)) share = v;
    g_variant_unref(map);
  }
  const nmd::PlatformLaneState join = radio ? *radio : nmd::permission_lane(control);
  nmd::PlatformLaneState host = nmd::PlatformLaneState::unavailable();
  if ((nmd::prop_u32(bus_, *device, nmd::kWirelessIface, "WirelessCapabilities").value_or(0) & nmd::kWifiCapAp) != 0) {
    // Hosting needs the right to control the network as well as the right to share. With control
    // "no" and share "yes" the host lane takes over the join lane's PermissionMissing.
    host = radio ? *radio : join.kind != nmd::PlatformLaneState::Kind::Ready ? join : nmd::permission_lane(share);
  }
  return {host, join, nmd::PlatformLaneState::unavailable()};
}

// Both can_ flags mirror the lanes, so a permission of "auth" counts as able. The other values are
// fixed and stay true even when no Wi-Fi device is present.
std::optional<platform::PeerWifiCaps> NmPeerWifiPlatform::caps() const {
  const auto lanes = lane_states();
  platform::PeerWifiCaps c;
  c.can_host_ap = lanes[platform::kHostApLane].kind == nmd::PlatformLaneState::Kind::Ready;
  c.can_join_ap = lanes[platform::kJoinApLane].kind == nmd::PlatformLaneState::Kind::Ready;
  c.hosts_dhcp = true;  // a shared IPv4 profile serves DHCP
  c.can_join_static_addressing = true;
  c.link_local = true;
  return c;
}

// Runs on the watcher thread. Many signals leave the lanes as they were, so the sink hears of one
// only when the fresh reading differs from the stored one.
void NmPeerWifiPlatform::on_bus_change() {
  if (closing_) return;
  const auto lanes = lane_states();
  {
    // Comparing and storing happen under one lock, and the sink is called after its release so
    // that it may call back into the adapter.
    std::lock_guard lock(mu_);
    if (last_lanes_ == lanes) return;
    last_lanes_ = lanes;
  }
  if (auto s = sink()) s->on_adapter_grant_changed();
}

NmPeerWifiPlatform::Formation NmPeerWifiPlatform::begin_formation(std::uint64_t link, const std::string& device) {
  // Raising the generation ends the waits of the formation before. The home connection must be
  // read now, since after activation the device runs the group's own profile.
  Formation f{++generation_, home_of(device)};
  {
    std::lock_guard lock(mu_);
    link_ = link;
  }
  report(link, platform::adapter_link_forming());
  return f;
}

// Blocks the caller until the access point has an IPv4 address or 20 s have passed. The device
// checks come before begin_formation, so a refusal there sends no report.
Result<platform::HostedGroup> NmPeerWifiPlatform::host_group(std::uint64_t link) {
  const auto device = wifi_device();
  if (!device) return fail(ErrorKind::Transport, "peer-wifi host: no Wi-Fi interface");
  if ((nmd::prop_u32(bus_, *device, nmd::kWirelessIface, "WirelessCapabilities").value_or(0) & nmd::kWifiCapAp) == 0)
    return fail(ErrorKind::Transport, "peer-wifi host: this Wi-Fi device cannot be an access point");
  const auto [generation, home] = begin_formation(link, *device);
  NmProfile p;
  p.id = nmd::profile_id(link);
  // Four random bytes become eight hex digits, as in QV-0badcafe. The key's 16 bytes become 32
  // characters, within the 8 to 63 that a WPA passphrase may have.
  p.ssid = "QV-" + crypto::hex_lower(crypto::random_array<4>());
  p.psk = crypto::hex_lower(crypto::random_array<16>());
  p.access_point = true;
  p.ipv4_method = "shared";
  p.ipv6_method = "ignore";
  std::string why;
  auto added = add_and_activate(*device, p, why);
  // The shared way out once Forming has been reported: it removes the profile if one was added,
  // starts the return to the home connection and reports Down. The profile path stays empty when
  // NetworkManager refused the profile.
  auto give_up = [&](std::string text) -> Result<platform::HostedGroup> {
    const QvError e{ErrorKind::Transport, std::move(text)};
    if (added) drop(*added);
    if (home) start_thread([this, generation, d = *device, h = *home, a = added ? added->profile : std::string()] {
      teardown(generation, d, h, a);
    });
    report(link, platform::adapter_link_down(format_qv_error(e)));
    return fail(e);
  };
  if (!added) return give_up("peer-wifi host: NetworkManager refused the access point: " + why);
  const std::uint64_t deadline = clock_.mono_ms() + nmd::kHostWaitMs;
  std::optional<std::string> host_ip;
  for (;;) {
    // Both tests are needed: the connection must be fully activated and also be the one this
    // device runs, or an address left from another network could be taken for the group's.
    if (nmd::prop_u32(bus_, added->active, nmd::kActiveIface, "State") == nmd::kActiveActivated &&
        nmd::prop_object(bus_, *device, nmd::kDeviceIface, "ActiveConnection") == added->active) {
      for (const auto& a : nmd::addresses_of(bus_, *device, false)) {
        if (is_ipv4(a.address)) {
          host_ip = a.address;
          break;
        }
      }
    }
    // The deadline is tested after a reading, so at least one takes place. The sleep is cut to the
    // time left: at 19,900 ms it lasts 100 ms, and one last reading follows.
    if (host_ip || clock_.mono_ms() >= deadline) break;
    if (!sleep_until(std::min(deadline, clock_.mono_ms() + nmd::kStepMs), generation)) break;
  }
  if (!host_ip) return give_up("peer-wifi host: the access point was not up within 20s");
  {
    std::lock_guard lock(mu_);
    // The group is recorded only now. A leave during the wait therefore finds no group to drop,
    // but the generation it raised ends the wait and give_up removes the profile.
    group_ = *added;
    home_ = home;
  }
  log::debug(kNmLogTarget, "peer-wifi host: the access point is up", {{"link", link}});
  report(link, platform::adapter_link_up(*host_ip));
  platform::HostedGroup g;
  g.ssid = std::move(p.ssid);
  g.psk = platform::psk_of_text(p.psk);
  g.host_ip = *host_ip;
  g.host_port = nmd::kGroupPort;
  g.addressing = platform::GroupAddressing::HostDhcp;
  return g;
}

// Returns once NetworkManager has accepted the profile; whether the link came up reaches the sink
// later from join_wait. All refusals before begin_formation leave no report and no profile.
Status NmPeerWifiPlatform::join_group(platform::GroupJoinRequest request, std::uint64_t link) {
  const bool link_local = request.addressing == platform::GroupAddressing::LinkLocal;
  const bool static_ip = request.addressing == platform::GroupAddressing::StaticJoinerIp;
  if (link_local && !is_link_local_ipv6(request.host_ip))
    return fail(ErrorKind::Transport, "peer-wifi join: link-local group host " + request.host_ip + " is not fe80::/10");
  if (!link_local && !is_ipv4(request.host_ip))
    return fail(ErrorKind::Transport, "peer-wifi join: group host " + request.host_ip + " is not IPv4");
  if (static_ip && !(request.joiner_ip && is_ipv4(*request.joiner_ip)))
    return fail(ErrorKind::Transport, "peer-wifi join: this group gives the joiner no IPv4 address to take");
  const auto device = wifi_device();
  if (!device) return fail(ErrorKind::Transport, "peer-wifi join: no Wi-Fi interface");
  if (auto clash = saved_ssid_clash(request.ssid); !clash) return std::unexpected(clash.error());
  const auto [generation, home] = begin_formation(link, *device);
  NmProfile p;
  p.id = nmd::profile_id(link);
  p.ssid = request.ssid;
  p.psk = std::string(platform::psk_text(request.psk));
  // Link-local turns IPv4 off and keeps IPv6 to link-local, a static group takes the joiner's
  // address by hand, and the rest use DHCP. IPv6 is ignored for both IPv4 kinds.
  p.ipv4_method = link_local ? "disabled" : static_ip ? "manual" : "auto";
  if (static_ip) p.ipv4_address = request.joiner_ip;
  p.ipv6_method = link_local ? "link-local" : "ignore";
  std::string why;
  auto added = add_and_activate(*device, p, why);
  if (!added) {
    const QvError e{ErrorKind::Transport, "peer-wifi join refused: " + why};
    if (home) start_thread([this, generation, d = *device, h = *home] { teardown(generation, d, h, {}); });
    report(link, platform::adapter_link_down(format_qv_error(e)));
    return fail(e);
  }
  {
    // Unlike hosting, the group is stored before the wait, so a leave can take it down while the
    // address is still awaited.
    std::lock_guard lock(mu_);
    group_ = *added;
    home_ = home;
  }
  start_thread([this, generation, link, d = *device, a = added->active, host = request.host_ip, link_local] {
    join_wait(generation, link, d, a, host, link_local);
  });
  return {};
}

void NmPeerWifiPlatform::join_wait(std::uint64_t generation, std::uint64_t link, std::string device,
                                   std::string active, std::string host, bool link_local) {
  const std::uint64_t deadline = clock_.mono_ms() + nmd::kJoinWaitMs;
  for (;;) {
    // Ends without a report: the formation is no longer current, and a Down from here could reach
    // the sink after the newer formation's Forming.
    if (generation_ != generation) return;
    // The address must sit on the group's own interface, while the group is
    // what that interface runs, in the prefix that holds the host: a route
    // through another interface or a stale address proves nothing.
    if (nmd::prop_object(bus_, device, nmd::kDeviceIface, "ActiveConnection") == active) {
      for (const auto& a : nmd::addresses_of(bus_, device, link_local)) {
        if (link_local && is_link_local_ipv6(a.address)) {
          const auto ifname = nmd::prop_text(bus_, device, nmd::kDeviceIface, "IpInterface");
          const unsigned index = ifname ? ::if_nametoindex(ifname->c_str()) : 0;
          // Index 0 means the interface name did not resolve. A link-local address is ambiguous
          // without its interface, so no Up is sent and the next reading tries again.
          if (index == 0) continue;
          report(link, platform::adapter_link_up(a.address, host, index));
          return;
        }
        if (!link_local && prefix_contains(a, host)) {
          report(link, platform::adapter_link_up(a.address, host));
          return;
        }
      }
    }
    if (clock_.mono_ms() >= deadline) break;
    if (!sleep_until(std::min(deadline, clock_.mono_ms() + nmd::kStepMs), generation)) return;
  }
  if (generation_ != generation) return;
  // Set before the report so that a leave made in answer to this Down does not send a second one.
  // group_ stays set, so that leave still removes the profile.
  failed_generation_ = generation;
  report(link, platform::adapter_link_down(
                   link_local ? "peer-wifi join: no link-local address on the Wi-Fi interface within 12s"
                              : "peer-wifi join: no address on the " + host + " group subnet within 12s"));
}

// Suppose a join with generation 1 timed out: old is 1 and equals failed_generation_, so no
// further Down is sent. The teardown runs under 2 and lasts until the next formation or leave
// raises the number again.
Status NmPeerWifiPlatform::leave_group() {
  const std::uint64_t old = generation_.fetch_add(1);
  std::optional<Active> group;
  std::optional<std::string> home;
  std::uint64_t link = 0;
  {
    std::lock_guard lock(mu_);
    // Taking the group out under the lock lets just one of two simultaneous leaves act on it; the
    // other finds nothing and returns success.
    group = std::exchange(group_, std::nullopt);
    home = std::exchange(home_, std::nullopt);
    link = link_;
  }
  if (!group) return {};
  const auto device = wifi_device();
  drop(*group);
  if (home && device) {
    start_thread([this, g = old + 1, d = *device, h = *home, p = group->profile] { teardown(g, d, h, p); });
  }
  log::debug(kNmLogTarget, "peer-wifi: left the group", {{"link", link}});
  if (failed_generation_ != old) report(link, platform::adapter_link_down("torn down"));
  return {};
}

void NmPeerWifiPlatform::drop(const Active& group) {
  std::string why;
  // A failure here is logged and not returned, because the profile check below has to run either
  // way.
  if (!platform::gdbus_call(bus_, nmd::kNm, nmd::kNmPath, nmd::kNm, "DeactivateConnection",
                            g_variant_new("(o)", group.active.c_str()), nullptr, &why, nmd::kInteractive)) {
    log::debug(kNmLogTarget, "peer-wifi: the group was already inactive", {{"err", why}});
  }
  // A volatile profile goes with its deactivation; one still listed is
  // deleted here so that nothing of the group stays.
  platform::GVariantRef list =
      platform::gdbus_call(bus_, nmd::kNm, nmd::kSettingsPath, nmd::kSettingsIface, "ListConnections", nullptr, G_VARIANT_TYPE("(ao)"));
  if (!list) return;
  for (const auto& path : nmd::object_list(list.get())) {
    if (path == group.profile) {
      (void)platform::gdbus_call(bus_, nmd::kNm, path.c_str(), nmd::kConnectionIface, "Delete", nullptr, nullptr, nullptr, nmd::kInteractive);
    }
  }
}

void NmPeerWifiPlatform::teardown(std::uint64_t generation, std::string device, std::string home, std::string group) {
  const std::uint64_t deadline = clock_.mono_ms() + nmd::kAutoconnectWaitMs;
  for (;;) {
    if (generation_ != generation) return;
    // The device runs some profile other than the group's: a network is back.
    const auto now_on = nmd::prop_object(bus_, device, nmd::kDeviceIface, "ActiveConnection");
    // Empty when the device runs nothing or the reading failed, and then the wait goes on. An
    // empty group path matches no profile, so whatever is running counts as a network.
    const auto running = now_on ? nmd::prop_object(bus_, *now_on, nmd::kActiveIface, "Connection") : std::nullopt;
    if (running && *running != group) {
      log::info(kNmLogTarget, "peer-wifi teardown: the device is back on a network");
      return;
    }
    if (clock_.mono_ms() >= deadline) break;
    if (!sleep_until(std::min(deadline, clock_.mono_ms() + nmd::kStepMs), generation)) return;
  }
  std::string why;
  // The "/" names no specific object, which leaves the choice of access point to NetworkManager.
  // This is tried once, and a failure is only logged.
  if (platform::gdbus_call(bus_, nmd::kNm, nmd::kNmPath, nmd::kNm, "ActivateConnection",
                           g_variant_new("(ooo)", home.c_str(), device.c_str(), "/"), G_VARIANT_TYPE("(o)"), &why,
                           nmd::kInteractive)) {
    log::info(kNmLogTarget, "peer-wifi teardown: reactivated the previous connection");
  } else {
    log::warn(kNmLogTarget, "peer-wifi teardown: could not reactivate the previous connection", {{"err", why}});
  }
}

std::optional<NmPeerWifiPlatform::Active> NmPeerWifiPlatform::add_and_activate(const std::string& device,
                                                                               const NmProfile& p, std::string& why) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // Kept in NetworkManager's memory only, and gone once deactivated.
  g_variant_builder_add(&options, "{sv}", "persist", g_variant_new_string("volatile"));
  platform::GVariantRef r = platform::gdbus_call(
      bus_, nmd::kNm, nmd::kNmPath, nmd::kNm, "AddAndActivateConnection2",
      g_variant_new("(@a{sa{sv}}oo@a{sv})", nm_profile_settings(p), device.c_str(), "/", g_variant_builder_end(&options)),
      G_VARIANT_TYPE("(ooa{sv})"), &why, nmd::kInteractive);
  if (!r) return std::nullopt;
  const gchar* profile = nullptr;
  const gchar* active = nullptr;
  g_variant_get(r.get(), "(&o&o@a{sv})", &profile, &active, nullptr);
  // The two paths point into the reply, so they are copied into strings before r releases it.
  return Active{profile, active};
}

std::optional<std::string> NmPeerWifiPlatform::home_of(const std::string& device) const {
  const auto active = nmd::prop_object(bus_, device, nmd::kDeviceIface, "ActiveConnection");
  if (!active) return std::nullopt;
  auto profile = nmd::prop_object(bus_, *active, nmd::kActiveIface, "Connection");
  if (!profile) return std::nullopt;
  const auto facts = nmd::profile_facts(bus_, *profile);
  // A formation started on top of another would otherwise record that group's volatile profile as
  // home, and it is gone once deactivated. Unreadable facts do not rule a profile out.
  if (facts && nmd::ours(*facts)) return std::nullopt;
  return profile;
}

Status NmPeerWifiPlatform::saved_ssid_clash(const std::string& ssid) const {
  const QvError unreadable{ErrorKind::Transport,
                           "peer-wifi join: this device's saved Wi-Fi networks could not be read, and a group named "
                           "after one would overwrite it"};
  platform::GVariantRef list =
      platform::gdbus_call(bus_, nmd::kNm, nmd::kSettingsPath, nmd::kSettingsIface, "ListConnections", nullptr, G_VARIANT_TYPE("(ao)"));
  if (!list) return fail(unreadable);
  for (const auto& path : nmd::object_list(list.get())) {
    const auto facts = nmd::profile_facts(bus_, path);
    // One unreadable profile refuses the join, since it could be the saved network of the same
    // name.
    if (!facts) return fail(unreadable);
    if (!facts->unsaved && facts->ssid == ssid) {
      return fail(ErrorKind::Transport,
                  "peer-wifi join: this group is named after a Wi-Fi network already saved on this device — joining "
                  "would overwrite that network's saved password, so the group is refused");
    }
  }
  return {};
}

std::size_t NmPeerWifiPlatform::remove_stale_profiles() {
  platform::GVariantRef list =
      platform::gdbus_call(bus_, nmd::kNm, nmd::kSettingsPath, nmd::kSettingsIface, "ListConnections", nullptr, G_VARIANT_TYPE("(ao)"));
  if (!list) return 0;
  std::size_t removed = 0;
  for (const auto& path : nmd::object_list(list.get())) {
    const auto facts = nmd::profile_facts(bus_, path);
    // An unreadable profile is left alone here. The prefix test must stay ahead of the owner test,
    // which relies on it.
    if (!facts || !facts->unsaved || !nmd::ours(*facts) || !nmd::left_by_a_stopped_run(*facts)) continue;
    std::string why;
    // Passes no interactive flag, so this background clean-up does not ask for an authorisation
    // prompt.
    if (platform::gdbus_call(bus_, nmd::kNm, path.c_str(), nmd::kConnectionIface, "Delete", nullptr, nullptr, &why)) {
      ++removed;
    } else {
      log::warn(kNmLogTarget, "peer-wifi: could not remove a profile an earlier run left", {{"err", why}});
    }
  }
  return removed;
}

bool register_network_manager_peer_wifi() {
  platform::GErrorSlot e;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e.error);
  if (!bus) return false;
  platform::GVariantRef owned = platform::gdbus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", nmd::kNm),
                                                     G_VARIANT_TYPE("(b)"));
  // Stays FALSE when the NameHasOwner call fails, so an unanswered question ends like an absent
  // service.
  gboolean has_owner = FALSE;
  if (owned) g_variant_get(owned.get(), "(b)", &has_owner);
  g_object_unref(bus);
  if (!has_owner) return false;
  auto adapter = NmPeerWifiPlatform::open();
  if (!adapter) return false;
  // The thread holds its own shared pointer, which keeps the adapter alive until the clean-up
  // ends, although nothing joins it.
  std::thread([adapter] { adapter->remove_stale_profiles(); }).detach();
  // The sink is set before registration, so whoever gets the adapter from the registry finds one
  // in place.
  adapter->set_link_sink(platform::core_peer_wifi_adapter_sink());
  platform::peer_wifi_registry().set_adapter(std::move(adapter));
  return true;
}

}  // namespace qv::desktop
