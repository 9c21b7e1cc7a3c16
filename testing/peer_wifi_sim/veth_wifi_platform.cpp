/*
 * Plays a Wi-Fi adapter by running `ip` commands on one veth end and passing the group's name and
 * key through a file in the medium folder. host_group writes that file and join_group checks its
 * request against it, so a join succeeds only after a host has written it. Commands return their
 * own status, while link progress goes to the sink, for a join partly from a waiter thread that
 * polls the veth's addresses. mu_ guards the mutable fields and is released before commands run or
 * the sink is called.
 */
#include "testing/peer_wifi_sim/veth_wifi_platform.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/platform/peer_wifi/adapter_link_report.h"
#include "core/platform/posix/write_atomic.h"
#include "testing/child_process.h"

namespace qv::testing {
namespace detail_veth_wifi {

constexpr const char* kHostIp = "10.78.0.1";
constexpr const char* kJoinerIp = "10.78.0.2";
constexpr std::string_view kOwnerAlias = "quorvane-group ";

// Gives the address in host byte order, so that a prefix mask built with shifts lines up with it;
// nothing for text that is not a dotted IPv4 address.
std::optional<std::uint32_t> ipv4_of(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

struct Recorded {
  std::string ssid;
  std::string psk;
  std::string addressing;
};

// The lines are read in the order host_group writes them: name, key, addressing. A file that is
// absent or has fewer than three lines counts as no group.
std::optional<Recorded> read_group(const std::filesystem::path& medium) {
  std::ifstream in(medium / "group");
  Recorded r;
  if (!std::getline(in, r.ssid) || !std::getline(in, r.psk) || !std::getline(in, r.addressing)) return std::nullopt;
  return r;
}

}  // namespace detail_veth_wifi

bool holds_address_in_prefix_of(const std::vector<std::string>& addresses, const std::string& host_ip) {
  using detail_veth_wifi::ipv4_of;
  const auto host = ipv4_of(host_ip);
  if (!host) return false;
  for (const auto& a : addresses) {
    const auto slash = a.find('/');
    if (slash == std::string::npos) continue;
    const auto ip = ipv4_of(a.substr(0, slash));
    const int len = std::stoi(a.substr(slash + 1));
    // A length of 0 is refused here because the mask below would then shift a 32-bit value by 32,
    // which is undefined.
    if (!ip || len < 1 || len > 32) continue;
    const std::uint32_t mask = len == 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1);
    if ((*ip & mask) == (*host & mask)) return true;
  }
  return false;
}

VethWifiPlatform::VethWifiPlatform(VethWifiHost host, std::filesystem::path medium_dir, platform::PeerWifiCaps caps)
    : host_(std::move(host)),
      medium_(std::move(medium_dir)),
      caps_(caps),
      lanes_{platform::PlatformLaneState::ready(), platform::PlatformLaneState::ready(),
             platform::PlatformLaneState::unavailable()} {}

// The waiters use this object, so they must end before its fields go. They are joined outside the
// lock because each takes mu_ in sink() before reporting; joining under it would deadlock.
// Destruction can therefore last as long as a join still waiting for its address.
VethWifiPlatform::~VethWifiPlatform() {
  std::vector<std::thread> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(waiters_);
  }
  for (auto& t : waiters) t.join();
}

Status VethWifiPlatform::ip(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "-n", host_.ns});
  const ChildResult r = run_command_with_timeout(argv, {}, 10'000);
  // After the insertion index 3 is the caller's first word, so a failed {"link", "set", ...} reads
  // "ip link: " and the command's error text.
  if (!r.exited_ok()) return fail(ErrorKind::Io, "ip " + argv.at(3) + ": " + r.err);
  return {};
}

std::vector<std::string> VethWifiPlatform::group_addresses() const {
  const ChildResult r =
      run_command_with_timeout({"ip", "-n", host_.ns, "-4", "-o", "addr", "show", "dev", host_.ifname}, {}, 10'000);
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      if (w == "inet" && words >> w) out.push_back(w);
    }
  }
  return out;
}

Status VethWifiPlatform::bring_up() const {
  using detail_veth_wifi::kOwnerAlias;
  // The name goes on before the veth comes up, so a process killed between the two steps leaves no
  // running group without an owner.
  if (auto s = ip({"link", "set", "dev", host_.ifname, "alias", std::string(kOwnerAlias) + platform::own_owner_tag() + "-" + host_.ifname});
      !s)
    return s;
  return ip({"link", "set", host_.ifname, "up"});
}

bool VethWifiPlatform::remove_stale_group() {
  using detail_veth_wifi::kOwnerAlias;
  const ChildResult r = run_command_with_timeout({"ip", "-n", host_.ns, "-o", "link", "show", "dev", host_.ifname}, {}, 10'000);
  // The 7 added below is the length of " alias "; with kOwnerAlias skipped too, the text handed to
  // the parser starts at the owner tag.
  const auto at = r.out.find(" alias " + std::string(kOwnerAlias));
  if (at == std::string::npos) return false;
  const auto owner = platform::parse_owner_tag(std::string_view(r.out).substr(at + 7 + kOwnerAlias.size()));
  if (!owner || platform::owner_state(owner->pid, owner->started) != platform::OwnerState::Gone) return false;
  // The alias stays on the veth after a cleanup, so this test is what makes a second call return
  // false instead of taking down an idle veth again.
  if (!group_up() && group_addresses().empty()) return false;
  (void)ip({"addr", "flush", "dev", host_.ifname});
  return static_cast<bool>(ip({"link", "set", host_.ifname, "down"}));
}

bool VethWifiPlatform::group_up() const {
  const ChildResult r = run_command_with_timeout({"ip", "-n", host_.ns, "-o", "link", "show", "dev", host_.ifname}, {}, 10'000);
  // Flags print as "<BROADCAST,MULTICAST,UP,LOWER_UP>". Requiring "," or "<" before UP keeps
  // LOWER_UP, and the later "state UP", from counting.
  return r.out.find(",UP") != std::string::npos || r.out.find("<UP") != std::string::npos;
}

void VethWifiPlatform::set_caps(platform::PeerWifiCaps caps) {
  {
    std::lock_guard lock(mu_);
    caps_ = caps;
  }
  sink_grant_changed();
}
void VethWifiPlatform::set_lanes(platform::PlatformLaneStates lanes) {
  {
    std::lock_guard lock(mu_);
    lanes_ = lanes;
  }
  sink_grant_changed();
}
// sink() hands out a copy taken under the lock and the call is made without it, so a sink that
// asks for caps() or lane_states() in return does not deadlock.
void VethWifiPlatform::sink_grant_changed() {
  if (auto s = sink()) s->on_adapter_grant_changed();
}
void VethWifiPlatform::refuse_joins_after(std::size_t joins) {
  std::lock_guard lock(mu_);
  join_limit_ = joins;
}
void VethWifiPlatform::set_host_port(std::uint16_t port) {
  std::lock_guard lock(mu_);
  host_port_ = port;
}
void VethWifiPlatform::set_link_sink(std::shared_ptr<platform::PeerWifiAdapterSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}
std::shared_ptr<platform::PeerWifiAdapterSink> VethWifiPlatform::sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}
std::optional<platform::PeerWifiCaps> VethWifiPlatform::caps() const {
  std::lock_guard lock(mu_);
  return caps_;
}
platform::PlatformLaneStates VethWifiPlatform::lane_states() const {
  std::lock_guard lock(mu_);
  return lanes_;
}

// The group file is written only once the veth is up and addressed, and closed before Up is
// reported, so whoever hears Up can already join. A failing `ip` command returns its error after
// Forming was reported, with no Down from here.
Result<platform::HostedGroup> VethWifiPlatform::host_group(std::uint64_t link) {
  using namespace detail_veth_wifi;
  if (!caps()->can_host_ap) return fail(ErrorKind::Transport, "this adapter cannot host a group");
  // A host's front end hears the group being brought up, as a joiner's does.
  if (auto s = sink()) s->on_adapter_link_state(link, platform::adapter_link_forming());
  if (auto s = bring_up(); !s) return std::unexpected(s.error());
  if (auto s = ip({"addr", "replace", std::string(kHostIp) + "/24", "dev", host_.ifname}); !s) return std::unexpected(s.error());
  platform::HostedGroup g;
  g.ssid = "QV-" + crypto::hex_lower(crypto::random_array<4>());
  // The text form is kept beside g.psk because the file holds text, which join_group compares with
  // psk_text of the requested key.
  const std::string psk = crypto::hex_lower(crypto::random_array<16>());
  g.psk = platform::psk_of_text(psk);
  g.host_ip = kHostIp;
  {
    std::lock_guard lock(mu_);
    g.host_port = host_port_;
  }
  g.band = platform::WifiBand::Ghz5;
  g.addressing = caps()->hosts_dhcp ? platform::GroupAddressing::HostDhcp : platform::GroupAddressing::StaticJoinerIp;
  if (g.addressing == platform::GroupAddressing::StaticJoinerIp) g.joiner_ip = kJoinerIp;
  {
    std::ofstream out(medium_ / "group", std::ios::trunc);
    out << g.ssid << "\n" << psk << "\n" << platform::addressing_word(g.addressing) << "\n";
  }
  {
    std::lock_guard lock(mu_);
    current_link_ = link;
  }
  if (auto s = sink()) s->on_adapter_link_state(link, platform::adapter_link_up(kHostIp));
  return g;
}

Status VethWifiPlatform::join_group(platform::GroupJoinRequest request, std::uint64_t link) {
  using namespace detail_veth_wifi;
  {
    std::lock_guard lock(mu_);
    // With a limit of 2 the third call is refused. Calls are counted before the group is looked
    // up, so one with a wrong name or key uses up a join too.
    if (join_limit_ && joins_ >= *join_limit_) return fail(ErrorKind::Transport, "the radio refused to join");
    ++joins_;
    current_link_ = link;
  }
  const auto group = read_group(medium_);
  if (!group || group->ssid != request.ssid) return fail(ErrorKind::Transport, "no group of that name is in range");
  if (group->psk != platform::psk_text(request.psk)) return fail(ErrorKind::Transport, "the group refused the key");
  if (auto s = bring_up(); !s) return s;
  const bool link_local_only = request.addressing == platform::GroupAddressing::LinkLocal;
  // No DHCP server runs here: a request without a joiner address, as for a HostDhcp group, gets
  // the fixed one.
  const std::string local = request.joiner_ip.value_or(kJoinerIp);
  if (!link_local_only) {
    if (auto s = ip({"addr", "replace", local + "/24", "dev", host_.ifname}); !s) return s;
  }
  // Reported before the waiter starts, so Forming precedes its Up or Down.
  if (auto s = sink()) s->on_adapter_link_state(link, platform::adapter_link_forming());
  std::lock_guard lock(mu_);
  waiters_.emplace_back([this, link, local, host_ip = request.host_ip, link_local_only] {
    for (int step = 0; step < 48; ++step) {  // 12 s in 250 ms steps
      // group_addresses lists IPv4 only, so a link-local join has nothing to look for and reports
      // Up on the first step.
      if (link_local_only || holds_address_in_prefix_of(group_addresses(), host_ip)) {
        if (auto s = sink()) s->on_adapter_link_state(link, platform::adapter_link_up(local, host_ip));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (auto s = sink()) s->on_adapter_link_state(link, platform::adapter_link_down("no address on the group within 12s"));
  });
  return {};
}

Status VethWifiPlatform::leave_group() {
  std::uint64_t link = 0;
  {
    std::lock_guard lock(mu_);
    // Taking the number and leaving 0 makes a repeated leave_group report Down once; 0 means no
    // link.
    link = std::exchange(current_link_, 0);
  }
  (void)ip({"addr", "flush", "dev", host_.ifname});
  auto down = ip({"link", "set", host_.ifname, "down"});
  // Down is reported even when the `ip` command failed; the caller learns of that from the
  // returned status.
  if (link != 0) {
    if (auto s = sink()) s->on_adapter_link_state(link, platform::adapter_link_down("torn down"));
  }
  return down;
}

}  // namespace qv::testing
