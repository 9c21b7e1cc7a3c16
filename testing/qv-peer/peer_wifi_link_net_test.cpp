// qv-peer wifi-link as two processes, one per network namespace, two devices
// of one account: the anchor is a control line over the base veth that the
// certificate key exchange opens and seals; each end answers its consent
// question through a qv-invoke line; the host's group veth takes .1, the
// joiner's .2, both report the link up, a send over the group carries a file
// with the base link flushed, and closing both ends takes both group
// interfaces down; a decline fails both ends with their texts. Skipped where
// namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "testing/netns_pair.h"
#include "testing/peer_wifi_sim/veth_wifi_rig.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"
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

// Two devices of one account: A provisioned, B joined to it.
void provision_account_pair(const fs::path& a, const fs::path& b) {
  const std::string program = sibling_program("qv-peer");
  for (const auto& argv : {std::vector<std::string>{program, "provision", a.string(), "Alpha"},
                           std::vector<std::string>{program, "join", a.string(), b.string(), "Beta"}}) {
    auto r = run_command_with_timeout(argv, {}, kStepWaitMs);
    ASSERT_TRUE(r.exited_ok()) << argv[1] << ": " << r.err;
  }
}

InvokeOptions wifi_link_options(const fs::path& log_file) {
  InvokeOptions o;
  o.stderr_file = log_file;
  o.log = "qv::svc::peer_wifi=debug";
  return o;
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

struct WifiLinkCase {
  const char* name;
  std::string caps_a;  // B can host and join
  bool a_accepts;
  std::string ip_a, ip_b;             // group addresses when formed
  std::string err_a, err_b;           // the failures when not
  bool send_over_group;
};

void run_wifi_link_case(const WifiLinkCase& c) {
  std::string why;
  auto rig = VethRig::make(why);
  if (!rig) GTEST_SKIP() << why;
  TempDir home;
  const fs::path a = home / "a", b = home / "b", download = home / "downloads";
  fs::create_directories(download);
  const std::string program = sibling_program("qv-peer");
  provision_account_pair(a, b);
  if (::testing::Test::HasFatalFailure()) return;
  const auto& ns = *rig->netns;
  const std::string anchor_addr = ns.a().ipv4 + ":54997";
  const InvokeOptions opts_a = wifi_link_options(home / "a.log"), opts_b = wifi_link_options(home / "b.log");
  auto argv_a = wifi_link_argv(ns.a(), a, "--listen", anchor_addr, rig->medium->path());
  argv_a.insert(argv_a.end(), {"--wifi-caps", c.caps_a});
  InvokeProcess dev_a(home / "ha", argv_a, opts_a);
  ASSERT_TRUE(dev_a.next_event("wifiLinkListening", kWifiStepMs)) << dev_a.log_text();
  InvokeProcess dev_b(home / "hb", wifi_link_argv(ns.b(), b, "--dial", anchor_addr, rig->medium->path()), opts_b);

  // B says yes first, so that a decline of A's finds B waiting for the credentials.
  std::string peer_of_a, peer_of_b;
  answer_consent(dev_b, 1, true, peer_of_b);
  answer_consent(dev_a, 1, c.a_accepts, peer_of_a);
  EXPECT_EQ(peer_of_a.size(), 64u);
  EXPECT_NE(peer_of_a, peer_of_b) << "each asks about the other device, as its certificate proved it";

  if (!c.err_a.empty()) {
    for (auto [device, err] : {std::pair{&dev_a, c.err_a + peer_of_a.substr(0, 8)}, std::pair{&dev_b, c.err_b}}) {
      auto failed = device->next_event("wifiLinkFailed", kWifiStepMs);
      ASSERT_TRUE(failed) << device->log_text();
      EXPECT_EQ((*failed)["error"], err);
    }
    EXPECT_TRUE(rig->a->group_addresses().empty());
    EXPECT_TRUE(rig->b->group_addresses().empty());
    // Within 300 s of the decline A is not asked again: its next attempt ends at once.
    dev_a.send(2, "wifi_link_again");
    dev_b.send(2, "wifi_link_again");
    int failures = 0;
    auto again = dev_a.next_event("wifiLinkFailed", kWifiStepMs, [&](const nlohmann::json&) { return ++failures == 2; });
    ASSERT_TRUE(again) << dev_a.log_text();
    EXPECT_EQ((*again)["error"], c.err_a + peer_of_a.substr(0, 8));
    EXPECT_EQ(dev_a.events_read("onPeerWifiConsentRequest").size(), 1u);
    EXPECT_EQ(WEXITSTATUS(dev_b.finish()), 1);
    EXPECT_EQ(WEXITSTATUS(dev_a.finish()), 1);
    return;
  }
  for (auto [device, ip, peer_ip] : {std::tuple{&dev_a, c.ip_a, c.ip_b}, std::tuple{&dev_b, c.ip_b, c.ip_a}}) {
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
    // The host learnt the joiner's address from its announcement, the joiner the host's.
    EXPECT_EQ((*formed)["peer_ip"], peer_ip);
  }
  EXPECT_EQ(rig->a->group_addresses(), std::vector<std::string>{c.ip_a + "/24"});
  EXPECT_EQ(rig->b->group_addresses(), std::vector<std::string>{c.ip_b + "/24"});

  if (c.send_over_group) {
    // With the base link flushed, a send to B's group address carries a file whole.
    const fs::path large = home / "src" / "large.bin";
    fs::create_directories(large.parent_path());
    write_pattern(large, std::uint64_t{64} << 20, 7);
    PeerProcess rx(NetnsPair::in_ns(ns.b(), {program, "receive", b.string(), "--download", download.string(), "--bind",
                                             c.ip_b}),
                   home / "receiver.log");
    ASSERT_TRUE(rx.ready()) << read_all(home / "receiver.log");
    ASSERT_TRUE(ns.flush_ipv4(ns.a()));
    ASSERT_TRUE(ns.flush_ipv4(ns.b()));
    PeerProcess tx(NetnsPair::in_ns(ns.a(), {program, "send", a.string(), "--addr", c.ip_b + ":53318", large.string()}),
                   home / "sender.log");
    const int status = tx.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(home / "sender.log");
    rx.close_stdin();
    rx.wait_exit();
    EXPECT_TRUE(same_bytes(large, download / "large.bin"));
  }

  EXPECT_EQ(dev_b.finish(), 0) << dev_b.log_text();
  EXPECT_EQ(dev_a.finish(), 0) << dev_a.log_text();
  EXPECT_FALSE(rig->a->group_up());
  EXPECT_FALSE(rig->b->group_up());
  // Each front end last heard its link go down as the group was taken away.
  for (auto* device : {&dev_a, &dev_b}) {
    const auto states = device->events_read("onPeerWifiLinkState");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), (nlohmann::json{{"state", "down"}, {"local_ip", nullptr}, {"reason", "torn down"}}));
  }
}

TEST(PeerWifiLinkNet, TwoProcessesOfOneAccountFormTheLinkOverTheHandshakeAnchor) {
  // Device ids are fresh each run: A's flags fix the roles.
  const std::string host_only = "can_host_ap,hosts_dhcp,link_local";
  const std::string join_only = "can_join_ap,hosts_dhcp,link_local,can_join_static_addressing";
  const WifiLinkCase cases[] = {
      {"A hosts, B joins, 64 MiB over the group", host_only, true, "10.78.0.1", "10.78.0.2", "", "", true},
      {"caps swapped: B hosts", join_only, true, "10.78.0.2", "10.78.0.1", "", "", false},
      {"A declines", host_only, false, "", "", "no consent to form a direct Wi-Fi link with device ",
       "peer wi-fi handshake (await credentials): peer abandoned the formation", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_wifi_link_case(c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// After two joins the platform refuses, the third attempt is refused as
// quarantined and B sends A nothing in it (every question is answered yes by
// the verbs themselves).
TEST(PeerWifiLinkNet, RefusedJoinsQuarantineThePeerAcrossAttempts) {
  std::string why;
  auto rig = VethRig::make(why);
  if (!rig) GTEST_SKIP() << why;
  TempDir home;
  const fs::path a = home / "a", b = home / "b";
  provision_account_pair(a, b);
  if (::testing::Test::HasFatalFailure()) return;
  const auto& ns = *rig->netns;
  const std::string anchor_addr = ns.a().ipv4 + ":54996";
  const InvokeOptions opts_a = wifi_link_options(home / "a.log"), opts_b = wifi_link_options(home / "b.log");
  auto argv_a = wifi_link_argv(ns.a(), a, "--listen", anchor_addr, rig->medium->path());
  argv_a.insert(argv_a.end(), {"--wifi-caps", "can_host_ap,hosts_dhcp,link_local", "--wifi-auto-consent"});
  auto argv_b = wifi_link_argv(ns.b(), b, "--dial", anchor_addr, rig->medium->path());
  argv_b.insert(argv_b.end(), {"--wifi-refuse-joins-after", "0", "--wifi-auto-consent"});
  InvokeProcess dev_a(home / "ha", argv_a, opts_a);
  ASSERT_TRUE(dev_a.next_event("wifiLinkListening", kWifiStepMs)) << dev_a.log_text();
  InvokeProcess dev_b(home / "hb", argv_b, opts_b);

  std::string peer_of_b;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    if (attempt > 1) {
      dev_a.send(attempt, "wifi_link_again");
      dev_b.send(attempt, "wifi_link_again");
    }
    int seen_b = 0, seen_a = 0;
    auto failed_b = dev_b.next_event("wifiLinkFailed", kWifiStepMs, [&](const nlohmann::json&) { return ++seen_b == attempt; });
    ASSERT_TRUE(failed_b) << dev_b.log_text();
    if (attempt == 1) {
      auto asked = dev_b.next_event("onPeerWifiConsentRequest", kWifiStepMs);
      ASSERT_TRUE(asked);
      peer_of_b = (*asked)["peer_device_id"].get<std::string>();
    }
    EXPECT_EQ((*failed_b)["error"], attempt < 3 ? std::string("peer wi-fi join failed: transport error: the radio refused to join")
                                               : "direct Wi-Fi link to device " + peer_of_b.substr(0, 8) +
                                                     " is quarantined after repeated failures");
    ASSERT_TRUE(dev_a.next_event("wifiLinkFailed", kWifiStepMs, [&](const nlohmann::json&) { return ++seen_a == attempt; }))
        << dev_a.log_text();
    // What B sent on the anchor after the adverts, as A read it.
    int drained = 0;
    auto read_a = dev_a.next_event("wifiLinkDrained", kWifiStepMs, [&](const nlohmann::json&) { return ++drained == attempt; });
    ASSERT_TRUE(read_a) << dev_a.log_text();
    if (attempt < 3) {
      EXPECT_GT((*read_a)["peer_lines"].get<std::size_t>(), 0u) << "a refused join tells the host";
    } else {
      EXPECT_EQ((*read_a)["peer_lines"], 0u) << "a quarantined attempt sends nothing";
    }
    EXPECT_FALSE(rig->a->group_up()) << "the host released its group";
  }
  EXPECT_EQ(WEXITSTATUS(dev_b.finish()), 1);
  EXPECT_EQ(WEXITSTATUS(dev_a.finish()), 1);
}

// Both adverts name AWDL, each process over the simulated AWDL platform on
// its base veth address: the role is AWDL, nobody is asked, both hold the
// link and no group interface comes up.
TEST(PeerWifiLinkNet, TwoAwdlAdvertsFormAnAwdlLinkWithoutAsking) {
  std::string why;
  auto rig = VethRig::make(why);
  if (!rig) GTEST_SKIP() << why;
  TempDir home;
  const fs::path a = home / "a", b = home / "b", awdl_medium = home / "awdl";
  provision_account_pair(a, b);
  if (::testing::Test::HasFatalFailure()) return;
  const auto& ns = *rig->netns;
  const std::string anchor_addr = ns.a().ipv4 + ":54995";
  const InvokeOptions opts_a = wifi_link_options(home / "a.log"), opts_b = wifi_link_options(home / "b.log");
  auto argv_a = wifi_link_argv(ns.a(), a, "--listen", anchor_addr, rig->medium->path());
  auto argv_b = wifi_link_argv(ns.b(), b, "--dial", anchor_addr, rig->medium->path());
  for (auto [argv, ip] : {std::pair{&argv_a, ns.a().ipv4}, std::pair{&argv_b, ns.b().ipv4}}) {
    argv->insert(argv->end(), {"--wifi-caps", "awdl", "--awdl-medium", awdl_medium.string(), "--awdl-ip", ip});
  }
  InvokeProcess dev_a(home / "ha", argv_a, opts_a);
  ASSERT_TRUE(dev_a.next_event("wifiLinkListening", kWifiStepMs)) << dev_a.log_text();
  InvokeProcess dev_b(home / "hb", argv_b, opts_b);
  for (auto* device : {&dev_a, &dev_b}) {
    auto formed = device->next_event("wifiLinkFormed", kWifiStepMs);
    ASSERT_TRUE(formed) << device->log_text();
    EXPECT_EQ((*formed)["role"], "awdl");
  }
  EXPECT_FALSE(rig->a->group_up());
  EXPECT_FALSE(rig->b->group_up());
  EXPECT_EQ(dev_b.finish(), 0) << dev_b.log_text();
  EXPECT_EQ(dev_a.finish(), 0) << dev_a.log_text();
  for (auto* device : {&dev_a, &dev_b}) {
    EXPECT_TRUE(device->events_read("onPeerWifiConsentRequest").empty()) << "an AWDL link asks nobody";
    EXPECT_TRUE(device->events_read("wifiLinkFailed").empty());
  }
}

// The n-th event `name` of `device` (counted from its start), within the step wait.
std::optional<nlohmann::json> nth_event(InvokeProcess& device, const std::string& name, int n,
                                        const std::function<bool(const nlohmann::json&)>& wanted = {}) {
  int seen = 0;
  return device.next_event(name, kWifiStepMs, [&](const nlohmann::json& p) { return (!wanted || wanted(p)) && ++seen == n; });
}

// Whether the group veth ends down and unaddressed, looked at until the step wait passes.
bool group_ends_down(const VethWifiPlatform& veth) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWifiStepMs);
  while (std::chrono::steady_clock::now() < until) {
    if (!veth.group_up() && veth.group_addresses().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

constexpr const char* kPeerLost = "the peer stopped answering on the group (refused)";
constexpr const char* kNotWatched = "does not answer on its group: its link is not watched";

// The kill trial of a direct Wi-Fi link between two processes: each round
// starts both ends, kills one at a random point of the formation (once both
// are asked) or of the held link (SIGKILL: nothing of it runs after), and checks what is left.
// The survivor lets the link go, by its peer's silence on the group when the
// link was up (unless the peer died before the survivor first asked after
// it), by the failed formation otherwise, and takes its own group down; the
// killed end's group stays up (nothing of the process ran) until its next
// start, which takes it down first, and the two then form again.
// QV_KILLS sets how many kills (3 by default), QV_KILL_SEED the seed.
TEST(PeerWifiLinkNet, AnEndKilledAtRandomPointsLeavesNoGroupUpOnceStartedAgainAndItsSurvivorLetsTheLinkGo) {
  std::string why;
  auto rig = VethRig::make(why);
  if (!rig) GTEST_SKIP() << why;
  TempDir home;
  const fs::path a = home / "a", b = home / "b";
  provision_account_pair(a, b);
  if (::testing::Test::HasFatalFailure()) return;
  const auto& ns = *rig->netns;
  const std::string anchor_addr = ns.a().ipv4 + ":54994";
  auto argv_a = wifi_link_argv(ns.a(), a, "--listen", anchor_addr, rig->medium->path());
  auto argv_b = wifi_link_argv(ns.b(), b, "--dial", anchor_addr, rig->medium->path());
  argv_a.insert(argv_a.end(), {"--wifi-caps", "can_host_ap,hosts_dhcp,link_local", "--wifi-auto-consent"});
  argv_b.insert(argv_b.end(), {"--wifi-caps", "can_join_ap,hosts_dhcp,link_local,can_join_static_addressing",
                               "--wifi-auto-consent"});
  for (auto* argv : {&argv_a, &argv_b}) argv->insert(argv->end(), {"--wifi-liveness-ms", "100"});
  const int kills = std::getenv("QV_KILLS") ? std::max(1, std::atoi(std::getenv("QV_KILLS"))) : 3;
  const unsigned seed = std::getenv("QV_KILL_SEED") ? static_cast<unsigned>(std::atoll(std::getenv("QV_KILL_SEED")))
                                                    : std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  int starts = 0;
  // A fresh pair of ends; the stale-group answer of each start.
  struct Ends {
    std::unique_ptr<InvokeProcess> a, b;
    bool a_removed = false, b_removed = false;
  };
  auto start = [&](Ends& e) {
    ++starts;
    e.a = std::make_unique<InvokeProcess>(home / fmt::format("ha{}", starts), argv_a,
                                          wifi_link_options(home / fmt::format("a{}.log", starts)));
    auto started_a = e.a->next_event("wifiLinkStarted", kWifiStepMs);
    ASSERT_TRUE(started_a && e.a->next_event("wifiLinkListening", kWifiStepMs)) << e.a->log_text();
    e.b = std::make_unique<InvokeProcess>(home / fmt::format("hb{}", starts), argv_b,
                                          wifi_link_options(home / fmt::format("b{}.log", starts)));
    auto started_b = e.b->next_event("wifiLinkStarted", kWifiStepMs);
    ASSERT_TRUE(started_b) << e.b->log_text();
    e.a_removed = (*started_a)["stale_group_removed"].get<bool>();
    e.b_removed = (*started_b)["stale_group_removed"].get<bool>();
  };
  bool left_up_a = false, left_up_b = false;
  int lost_links = 0, unwatched_links = 0, failed_formations = 0, groups_left_up = 0;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(kill);
    Ends ends;
    start(ends);
    if (::testing::Test::HasFatalFailure()) return;
    // Each start took down what the killed end of the round before left up, and nothing else.
    EXPECT_EQ(ends.a_removed, left_up_a);
    EXPECT_EQ(ends.b_removed, left_up_b);
    // From the moment both ends are asked (the anchor is up, the formation begun).
    for (auto* device : {ends.a.get(), ends.b.get()}) {
      ASSERT_TRUE(device->next_event("onPeerWifiConsentRequest", kWifiStepMs)) << device->log_text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
    const bool kill_a = rng() % 2 == 0;
    InvokeProcess& victim = kill_a ? *ends.a : *ends.b;
    InvokeProcess& survivor = kill_a ? *ends.b : *ends.a;
    const VethWifiPlatform& victim_veth = kill_a ? *rig->a : *rig->b;
    const VethWifiPlatform& survivor_veth = kill_a ? *rig->b : *rig->a;
    victim.kill_now();
    const bool left_up = victim_veth.group_up() || !victim_veth.group_addresses().empty();
    left_up_a = kill_a && left_up;
    left_up_b = !kill_a && left_up;
    groups_left_up += left_up;
    // The survivor's attempt ends one way or the other; a formed link is let
    // go once the peer stops answering on it.
    std::optional<nlohmann::json> ended;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWifiStepMs);
    bool formed = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      if (survivor.next_event("wifiLinkFailed", 50)) {
        ended = nlohmann::json("failed");
        ++failed_formations;
      } else if (survivor.next_event("wifiLinkFormed", 50)) {
        formed = true;
        ended = nlohmann::json("formed");
      }
    }
    ASSERT_TRUE(ended) << survivor.log_text();
    // A link formed with a peer killed before the survivor's first question
    // (a few milliseconds) is not watched: nothing can tell that peer from
    // one whose program never listened there. Its group goes when the
    // survivor lets it go.
    bool unwatched = false;
    if (formed) {
      bool lost = false;
      while (!lost && !unwatched && std::chrono::steady_clock::now() < until) {
        lost = survivor.next_event("onPeerWifiLinkState", 50, [](const nlohmann::json& p) {
          return p["state"] == "down" && p["reason"] == kPeerLost;
        }).has_value();
        unwatched = survivor.log_text().find(kNotWatched) != std::string::npos;
      }
      ASSERT_TRUE(lost || unwatched) << survivor.log_text();
      lost_links += lost;
      unwatched_links += unwatched;
    }
    if (unwatched) survivor.finish();
    EXPECT_TRUE(group_ends_down(survivor_veth)) << "the survivor took its group down";
    survivor.finish();
  }
  // The last killed end's group goes at the next start, and the two form again.
  Ends ends;
  start(ends);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(ends.a_removed, left_up_a);
  EXPECT_EQ(ends.b_removed, left_up_b);
  for (auto [device, ip] : {std::pair{ends.a.get(), "10.78.0.1"}, std::pair{ends.b.get(), "10.78.0.2"}}) {
    auto formed = device->next_event("wifiLinkFormed", kWifiStepMs);
    ASSERT_TRUE(formed) << device->log_text();
    EXPECT_EQ((*formed)["local_ip"], ip);
  }
  EXPECT_EQ(ends.b->finish(), 0) << ends.b->log_text();
  EXPECT_EQ(ends.a->finish(), 0) << ends.a->log_text();
  EXPECT_FALSE(rig->a->group_up());
  EXPECT_FALSE(rig->b->group_up());
  std::cout << fmt::format("[ figure ] {} direct Wi-Fi end kills (seed {}): {} links up let go by the survivor, {} "
                           "not watched (the peer killed before the first question), {} formations failed, {} groups "
                           "left up and taken down by the next start\n",
                           kills, seed, lost_links, unwatched_links, failed_formations, groups_left_up);
}

}  // namespace detail_peer_wifi_link_net_test
}  // namespace qv::testing::peer_e2e
