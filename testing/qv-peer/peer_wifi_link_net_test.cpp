// qv-peer wifi-link as two processes, one per network namespace, two devices
// of one account: the anchor is a control line over the base veth that the
// certificate key exchange opens and seals; each end answers its consent
// question through a qv-invoke line; A hosts the group on its veth, B joins
// it, both report the link up with their group addresses, and closing both
// ends takes both group interfaces down. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include "testing/netns_pair.h"
#include "testing/peer_wifi_sim/veth_wifi_rig.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_wifi_link_net_test {

namespace fs = std::filesystem;

constexpr int kWifiStepMs = 60'000;

std::vector<std::string> wifi_link_argv(const NetnsHost& host, const fs::path& dir, const std::string& role,
                                        const std::string& addr, const fs::path& medium) {
  return NetnsPair::in_ns(host, {sibling_program("qv-peer"), "wifi-link", dir.string(), role, addr, "--group-ns",
                                 host.ns, "--group-if", host.group_ifname, "--wifi-medium", medium.string()});
}

// Waits for the device's consent question, answers it and says which peer it named.
void answer_consent(InvokeProcess& device, int id, bool accept, std::string& peer) {
  auto asked = device.next_event("onPeerWifiConsentRequest", kWifiStepMs);
  ASSERT_TRUE(asked) << device.log_text();
  ASSERT_TRUE((*asked)["peer_device_id"].is_string() && (*asked)["session_id"].is_string());
  peer = (*asked)["peer_device_id"].get<std::string>();
  device.send(id, "respond_peer_wifi_consent",
              nlohmann::json{{"session_id", (*asked)["session_id"]}, {"accept", accept}}.dump());
  auto answer = device.answer_of(id, kWifiStepMs);
  ASSERT_TRUE(answer) << device.log_text();
  EXPECT_EQ(*answer, "{\"id\":" + std::to_string(id) + ",\"ok\":true}");
}

TEST(PeerWifiLinkNet, TwoProcessesOfOneAccountFormTheLinkOverTheHandshakeAnchor) {
  std::string why;
  auto rig = VethRig::make(why);
  if (!rig) GTEST_SKIP() << why;
  TempDir home;
  const fs::path a = home / "a", b = home / "b";
  const std::string program = sibling_program("qv-peer");
  for (const auto& argv : {std::vector<std::string>{program, "provision", a.string(), "Alpha"},
                           std::vector<std::string>{program, "join", a.string(), b.string(), "Beta"}}) {
    auto r = run_command_with_timeout(argv, {}, kStepWaitMs);
    ASSERT_TRUE(r.exited_ok()) << argv[1] << ": " << r.err;
  }
  const auto& ns = *rig->netns;
  const std::string anchor_addr = ns.a().ipv4 + ":54997";
  InvokeOptions opts_a, opts_b;
  opts_a.stderr_file = home / "a.log";
  opts_b.stderr_file = home / "b.log";
  opts_a.log = opts_b.log = "qv::svc::peer_wifi=debug";
  InvokeProcess dev_a(home / "ha", wifi_link_argv(ns.a(), a, "--listen", anchor_addr, rig->medium->path()), opts_a);
  ASSERT_TRUE(dev_a.next_event("wifiLinkListening", kWifiStepMs)) << dev_a.log_text();
  InvokeProcess dev_b(home / "hb", wifi_link_argv(ns.b(), b, "--dial", anchor_addr, rig->medium->path()), opts_b);

  std::string peer_of_a, peer_of_b;
  answer_consent(dev_a, 1, true, peer_of_a);
  answer_consent(dev_b, 1, true, peer_of_b);
  EXPECT_EQ(peer_of_a.size(), 64u);
  EXPECT_NE(peer_of_a, peer_of_b) << "each asks about the other device, as its certificate proved it";

  for (auto [device, ip] : {std::pair{&dev_a, "10.78.0.1"}, std::pair{&dev_b, "10.78.0.2"}}) {
    SCOPED_TRACE(ip);
    auto forming = device->next_event("onPeerWifiLinkState", kWifiStepMs,
                                      [](const nlohmann::json& p) { return p["state"] == "forming"; });
    ASSERT_TRUE(forming) << device->log_text();
    auto up = device->next_event("onPeerWifiLinkState", kWifiStepMs,
                                 [](const nlohmann::json& p) { return p["state"] == "up"; });
    ASSERT_TRUE(up) << device->log_text();
    EXPECT_EQ(*up, (nlohmann::json{{"state", "up"}, {"local_ip", ip}, {"reason", nullptr}}));
    auto formed = device->next_event("wifiLinkFormed", kWifiStepMs);
    ASSERT_TRUE(formed) << device->log_text();
    EXPECT_EQ((*formed)["local_ip"], ip);
  }
  EXPECT_EQ(rig->a->group_addresses(), std::vector<std::string>{"10.78.0.1/24"});
  EXPECT_EQ(rig->b->group_addresses(), std::vector<std::string>{"10.78.0.2/24"});

  EXPECT_EQ(dev_b.finish(), 0) << dev_b.log_text();
  EXPECT_EQ(dev_a.finish(), 0) << dev_a.log_text();
  EXPECT_FALSE(rig->a->group_up());
  EXPECT_FALSE(rig->b->group_up());
}

}  // namespace detail_peer_wifi_link_net_test
}  // namespace qv::testing::peer_e2e
