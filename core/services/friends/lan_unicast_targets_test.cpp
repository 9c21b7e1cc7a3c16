/*
 * Runs a table of candidate lists through the target filter, each row with its own IPv4 address or
 * none, and compares the exact result, order included.
 */
#include "core/services/friends/lan_unicast_targets.h"

#include <gtest/gtest.h>

namespace qv::friends {
namespace detail_lan_unicast_targets_test {

using Addrs = std::vector<std::string>;

TEST(LanUnicastTargets, OnlyThisNetworksPrivateAddressesUpToTheCap) {
  Addrs twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("192.168.1." + std::to_string(100 + i));
  struct Case {
    const char* name;
    Addrs candidates;
    std::optional<std::string> own;
    Addrs want;
  };
  const Case cases[] = {
      {"12 eligible give the first 8", twelve, "192.168.1.20",
       Addrs(twelve.begin(), twelve.begin() + 8)},
      {"same /24 is a target", {"192.168.1.7"}, "192.168.1.20", {"192.168.1.7"}},
      {"another /24 is not", {"192.168.1.7"}, "192.168.2.20", {}},
      {"own address unknown: any private one", {"192.168.1.7", "10.0.0.3"}, std::nullopt,
       {"192.168.1.7", "10.0.0.3"}},
      {"public and shared never", {"8.8.8.8", "100.64.0.9", "100.127.255.1", "192.0.0.5", "2001:db8::1"},
       std::nullopt, {}},
      {"public never even in the own /24", {"203.0.113.7"}, "203.0.113.20", {}},
      {"loopback passes the /24 rule", {"127.0.0.1"}, "192.168.1.20", {"127.0.0.1"}},
      {"link-local and unique-local IPv6", {"fe80::1", "fd00::5"}, "192.168.1.20", {"fe80::1", "fd00::5"}},
      {"socket addresses give their host, duplicates once",
       {"192.168.1.7:53318", "192.168.1.7", "[fd00::5]:53318", "::ffff:192.168.1.7"}, "192.168.1.20",
       {"192.168.1.7", "fd00::5"}},
      {"unparsable skipped", {"not an address", "192.168.1.9"}, "192.168.1.20", {"192.168.1.9"}},
  };
  // The cap of 8 applies to every row but cuts only the first; the row's name is printed on
  // failure.
  for (const auto& c : cases) EXPECT_EQ(lan_unicast_targets(c.candidates, c.own, 8), c.want) << c.name;
}

}  // namespace detail_lan_unicast_targets_test
}  // namespace qv::friends
