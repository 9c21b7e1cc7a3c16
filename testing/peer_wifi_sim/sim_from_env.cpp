/*
 * Puts a simulated Wi-Fi adapter into the process-wide registry when an environment variable asks
 * for one, either in memory with chosen capability flags or over a veth in a namespace. An unset
 * or malformed variable gives false and leaves the registry as it was; a malformed one is also
 * reported on stderr. The sink is attached before the adapter is registered, so nobody gets it
 * from the registry without one.
 */
#include "testing/peer_wifi_sim/sim_from_env.h"

#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>

#include "core/platform/peer_wifi/core_adapter_sink.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "testing/peer_wifi_sim/memory_wifi_platform.h"
#include "testing/peer_wifi_sim/veth_wifi_platform.h"

namespace qv::testing {

// Words must match exactly, with no trimming of spaces. "awdl,link_local" sets those two flags and
// leaves the others at their defaults, a repeated word changes nothing, and one unknown word
// refuses the whole text.
std::optional<platform::PeerWifiCaps> sim_caps_of(std::string_view text) {
  platform::PeerWifiCaps c;
  // Holds only as the whole text: in "none,awdl" the word is looked up as a flag and refused.
  if (text == "none") return c;
  struct Flag {
    std::string_view word;
    bool platform::PeerWifiCaps::*field;
  };
  static constexpr Flag kFlags[] = {
      {"can_host_ap", &platform::PeerWifiCaps::can_host_ap},
      {"can_join_ap", &platform::PeerWifiCaps::can_join_ap},
      {"join_needs_prompt", &platform::PeerWifiCaps::join_needs_prompt},
      {"host_keeps_sta", &platform::PeerWifiCaps::host_keeps_sta},
      {"join_keeps_sta", &platform::PeerWifiCaps::join_keeps_sta},
      {"awdl", &platform::PeerWifiCaps::awdl},
      {"hosts_dhcp", &platform::PeerWifiCaps::hosts_dhcp},
      {"can_join_static_addressing", &platform::PeerWifiCaps::can_join_static_addressing},
      {"link_local", &platform::PeerWifiCaps::link_local},
      {"native_group", &platform::PeerWifiCaps::native_group},
  };
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    bool known = false;
    for (const Flag& f : kFlags) {
      if (f.word == word) {
        c.*f.field = true;
        known = true;
      }
    }
    if (!known) return std::nullopt;
    // A trailing comma passes, since "awdl," leaves nothing to parse, but "awdl,,link_local"
    // yields an empty word and is refused.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return c;
}

bool register_simulated_peer_wifi_from_env() {
  const char* value = std::getenv("QV_PEER_WIFI_SIM");
  if (!value) return false;
  const auto caps = sim_caps_of(value);
  if (!caps) {
    std::fprintf(stderr, "QV_PEER_WIFI_SIM: unknown flag in '%s'\n", value);
    return false;
  }
  // The medium is created here and given to this adapter alone, so the only groups it can join are
  // ones it hosts itself.
  auto adapter = std::make_shared<MemoryWifiPlatform>(std::make_shared<MemoryWifiMedium>(), *caps, "10.78.0.1", "10.78.0.2");
  adapter->set_link_sink(platform::core_peer_wifi_adapter_sink());
  platform::peer_wifi_registry().set_adapter(std::move(adapter));
  return true;
}

bool register_veth_peer_wifi_from_env() {
  const char* value = std::getenv("QV_PEER_WIFI_VETH");
  if (!value) return false;
  const std::string text = value;
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  // Splits at the first two colons, so the folder may contain more of them, and refuses an empty
  // part. "ns:veth0:/tmp/m" gives first = 2 and second = 8: the veth is the 5 characters from 3,
  // the folder starts at 9.
  if (second == std::string::npos || first == 0 || second == first + 1 || second + 1 == text.size()) {
    std::fprintf(stderr, "QV_PEER_WIFI_VETH: expected <namespace>:<veth>:<medium folder>, got '%s'\n", value);
    return false;
  }
  // Hosting and joining keep the LAN: the veth is a link of its own.
  const auto caps = sim_caps_of("can_host_ap,can_join_ap,host_keeps_sta,join_keeps_sta,hosts_dhcp,can_join_static_addressing");
  auto adapter = std::make_shared<VethWifiPlatform>(VethWifiHost{text.substr(0, first), text.substr(first + 1, second - first - 1)},
                                                    std::filesystem::path(text.substr(second + 1)), *caps);
  // A group a killed run of this program left up goes before anything forms.
  if (adapter->remove_stale_group()) std::fprintf(stderr, "QV_PEER_WIFI_VETH: took down the group a stopped run left\n");
  adapter->set_link_sink(platform::core_peer_wifi_adapter_sink());
  platform::peer_wifi_registry().set_adapter(std::move(adapter));
  return true;
}

}  // namespace qv::testing
