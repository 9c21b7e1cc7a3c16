/*
 * Plays a Wi-Fi adapter without a radio: hosting writes a group into the shared medium, joining
 * looks it up by ssid and compares keys, and leaving erases it. Each platform's mutex guards its
 * own settings, call record and group state, while the medium's guards the map; the two are never
 * held together. The sink is called with neither held, so it can call back into the platform.
 */
#include "testing/peer_wifi_sim/memory_wifi_platform.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/platform/peer_wifi/adapter_link_report.h"

namespace qv::testing {

MemoryWifiPlatform::MemoryWifiPlatform(std::shared_ptr<MemoryWifiMedium> medium, platform::PeerWifiCaps caps,
                                       std::string host_ip, std::string joiner_ip)
    : medium_(std::move(medium)),
      host_ip_(std::move(host_ip)),
      joiner_ip_(std::move(joiner_ip)),
      caps_(caps),
      lanes_{platform::PlatformLaneState::ready(), platform::PlatformLaneState::ready(),
             platform::PlatformLaneState::unavailable()} {}

void MemoryWifiPlatform::set_caps(platform::PeerWifiCaps caps) {
  std::lock_guard lock(mu_);
  caps_ = caps;
}
void MemoryWifiPlatform::set_lanes(platform::PlatformLaneStates lanes) {
  std::lock_guard lock(mu_);
  lanes_ = lanes;
}
// Compared with the joins recorded over the platform's whole life: with 1 the first join goes
// through and the second is refused, with 0 even the first is.
void MemoryWifiPlatform::refuse_joins_after(std::size_t joins) {
  std::lock_guard lock(mu_);
  join_limit_ = joins;
}
void MemoryWifiPlatform::fail_next_join_with_down(std::string reason) {
  std::lock_guard lock(mu_);
  next_down_ = std::move(reason);
}
void MemoryWifiPlatform::set_host_port(std::uint16_t port) {
  std::lock_guard lock(mu_);
  host_port_ = port;
}

void MemoryWifiPlatform::stay_silent_after_join(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}
// Leaving out link_local_ip clears an address set earlier.
void MemoryWifiPlatform::set_hosted_addressing(platform::GroupAddressing a, std::optional<std::string> link_local_ip) {
  std::lock_guard lock(mu_);
  addressing_ = a;
  link_local_ip_ = std::move(link_local_ip);
}
MemoryWifiCalls MemoryWifiPlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
bool MemoryWifiPlatform::group_up() const {
  std::lock_guard lock(mu_);
  return up_;
}

void MemoryWifiPlatform::set_link_sink(std::shared_ptr<platform::PeerWifiAdapterSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}
// Hands out a copy, so the caller can use the sink unlocked and it stays alive even if
// set_link_sink replaces it meanwhile.
std::shared_ptr<platform::PeerWifiAdapterSink> MemoryWifiPlatform::sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}
std::optional<platform::PeerWifiCaps> MemoryWifiPlatform::caps() const {
  std::lock_guard lock(mu_);
  return caps_;
}
platform::PlatformLaneStates MemoryWifiPlatform::lane_states() const {
  std::lock_guard lock(mu_);
  return lanes_;
}

// Settles its own state first, then publishes the group, then tells the sink, so the group can
// already be joined when Up is reported.
Result<platform::HostedGroup> MemoryWifiPlatform::host_group(std::uint64_t link) {
  platform::HostedGroup g;
  g.ssid = "QV-" + crypto::hex_lower(crypto::random_array<4>());
  const std::string psk = crypto::hex_lower(crypto::random_array<16>());
  // The caller gets the key in its psk form while the medium keeps the text; join_group turns a
  // request's key back into text to compare.
  g.psk = platform::psk_of_text(psk);
  g.host_ip = host_ip_;
  g.band = platform::WifiBand::Ghz5;
  {
    std::lock_guard lock(mu_);
    g.host_port = host_port_;
    // Refused before anything is recorded, so calls_.hosted lists only groups that came up.
    if (!caps_.can_host_ap) return fail(ErrorKind::Transport, "this adapter cannot host a group");
    g.addressing = addressing_;
    g.link_local_ip = link_local_ip_;
    // Under any other addressing joiner_ip stays as the new HostedGroup has it.
    if (addressing_ == platform::GroupAddressing::StaticJoinerIp) g.joiner_ip = joiner_ip_;
    calls_.hosted.push_back(link);
    hosted_ssid_ = g.ssid;
    up_ = true;
  }
  {
    std::lock_guard lock(medium_->mu);
    medium_->groups[g.ssid] = MemoryGroup{psk, host_ip_, joiner_ip_};
  }
  // A host's front end hears the group being brought up, as a joiner's does.
  if (auto s = sink()) s->on_adapter_link_state(link, platform::adapter_link_forming());
  if (auto s = sink()) s->on_adapter_link_state(link, platform::adapter_link_up(host_ip_));
  return g;
}

// A refused join returns an error and the sink hears nothing. A planned Down is the other way
// round: the call succeeds and the sink hears Forming, then Down.
Status MemoryWifiPlatform::join_group(platform::GroupJoinRequest request, std::uint64_t link) {
  std::optional<std::string> down;
  bool silent = false;
  {
    std::lock_guard lock(mu_);
    if (join_limit_ && calls_.joined.size() >= *join_limit_) return fail(ErrorKind::Transport, "the radio refused to join");
    // Recorded before the lookup, so a join with an unknown ssid or a wrong key also counts
    // towards the limit and uses up a planned Down.
    calls_.joined.push_back(link);
    down = std::exchange(next_down_, std::nullopt);
    silent = silent_;
  }
  // Copied out, so the host may leave and erase the entry while this join goes on.
  std::optional<MemoryGroup> group;
  {
    std::lock_guard lock(medium_->mu);
    auto it = medium_->groups.find(request.ssid);
    if (it != medium_->groups.end()) group = it->second;
  }
  if (!group) return fail(ErrorKind::Transport, "no group of that name is in range");
  if (group->psk != platform::psk_text(request.psk)) return fail(ErrorKind::Transport, "the group refused the key");
  {
    std::lock_guard lock(mu_);
    // Set even if the sink then hears Down or nothing; only leave_group clears it.
    up_ = true;
  }
  auto s = sink();
  if (!s || silent) return {};
  s->on_adapter_link_state(link, platform::adapter_link_forming());
  if (down) {
    s->on_adapter_link_state(link, platform::adapter_link_down(*down));
    return {};
  }
  const std::string local = request.joiner_ip.value_or(joiner_ip_);
  s->on_adapter_link_state(link, platform::adapter_link_up(local, group->host_ip));
  return {};
}

// Serves both roles: a joiner has no hosted ssid, so only a host's leave touches the medium. The
// sink is told nothing, and a leave with no group up is still counted.
Status MemoryWifiPlatform::leave_group() {
  std::optional<std::string> ssid;
  {
    std::lock_guard lock(mu_);
    ++calls_.leaves;
    up_ = false;
    ssid = std::exchange(hosted_ssid_, std::nullopt);
  }
  if (ssid) {
    std::lock_guard lock(medium_->mu);
    medium_->groups.erase(*ssid);
  }
  return {};
}

}  // namespace qv::testing
