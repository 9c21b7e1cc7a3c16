/*
 * Keeps the device list in step with the store of friends' LAN sightings. A tick first drops
 * sightings of accounts that are neither friends nor the user's own, then offers the rest to the
 * device list or reports them as presence. If discovery is not running, the tick empties the store
 * instead. Work is done on copies taken under the lock, so the ports run after it is released. The
 * coroutine at the end repeats the tick at fixed times.
 */
#include "core/services/friends/friend_lan_mirror.h"

#include <boost/asio/ip/address.hpp>

namespace qv::friends {
namespace detail_friend_lan_mirror {

// "ip:port" or "[ipv6]:port"; a bare address or a bad port is no socket address.
bool is_socket_address(const std::string& text) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    // For "[::1]:80" the match is at 4, so the host is "::1" and the port "80".
    const auto close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The digit and length checks come before std::stoul, which throws on text that is not a number.
  // At most 99999 reaches the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

struct Due {
  std::string key;
  std::string account;
  discovery::NearbyDevice sighting;
};

}  // namespace detail_friend_lan_mirror

using namespace detail_friend_lan_mirror;

void refeed_friend_lan_sightings(FriendLanSightingsLock& store, const FriendLanMirrorPorts& ports) {
  const auto r = store.with([](FriendLanSightings& s) { return s.refeed(); });
  for (const auto& account : r.accounts) ports.update_friend_row(account);
  for (const auto& key : r.announced_keys) ports.resolve_sighting_alias(key);
}

void forget_friend_lan_sighting(FriendLanSightingsLock& store, const FriendLanMirrorPorts& ports,
                                const std::string& key) {
  const auto last_of = store.with([&](FriendLanSightings& s) { return s.forget(key); });
  if (last_of) ports.update_friend_row(*last_of);
}

void friend_lan_mirror_tick(FriendLanSightingsLock& store, const FriendLanMirrorPorts& ports) {
  if (!ports.discovery_running()) {
    refeed_friend_lan_sightings(store, ports);
    return;
  }
  const std::string own = ports.own_account();
  // Each call takes a new copy. The second loop needs one taken after the drops, or forgotten
  // sightings would be offered again.
  const auto copy = [&] { return store.with([](const FriendLanSightings& s) { return s.entries(); }); };
  for (const auto& [key, entry] : copy()) {
    // The own account is not expected among the friends, so its sightings are passed over before
    // that test.
    if (!own.empty() && entry.account_id == own) continue;
    if (ports.is_friend(entry.account_id)) continue;
    forget_friend_lan_sighting(store, ports, key);
    // Reads the flag from the copy, since the stored entry is already gone.
    if (entry.announced) ports.resolve_sighting_alias(key);
  }
  std::vector<Due> due;
  for (const auto& [key, entry] : copy()) {
    const auto& addr = entry.sighting.control_addr;
    if (!is_socket_address(addr)) continue;
    if (ports.row_has_lan_leg(key, addr)) continue;
    due.push_back({key, entry.account_id, entry.sighting});
  }
  for (const auto& d : due) {
    if (ports.device_in_account_set(d.key, d.account)) {
      ports.feed_sighting(d.account, d.sighting);
      // The lock was free during the feed, so the entry may have vanished; marking is then a
      // no-op.
      store.with([&](FriendLanSightings& s) { s.mark_announced(d.key); });
    } else {
      ports.friend_presence(d.account, d.sighting);
    }
  }
}

// The coroutine keeps only a reference to `clock`, so the clock must outlive it. The other
// arguments are held by value.
boost::asio::awaitable<void> run_friend_lan_mirror(std::function<bool()> tick, const WaitClock& clock,
                                                   FriendTimings timings, std::shared_ptr<const std::atomic<bool>> stop) {
  const auto every_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timings.lan_mirror_every).count());
  std::uint64_t next = clock.mono_ms() + every_ms;
  for (;;) {
    co_await clock.sleep_until(next);
    if (stop->load() || !tick()) co_return;
    // Counting from the previous deadline, not from the current time, keeps the duration of a tick
    // from shifting later ones.
    next += every_ms;
  }
}

}  // namespace qv::friends
