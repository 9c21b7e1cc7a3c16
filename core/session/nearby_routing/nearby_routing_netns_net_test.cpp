// Two hosts in network namespaces joined by a veth pair: A announces itself
// (after a burst of crafted datagrams), B scans. One child process of this
// program per namespace; they report what they see as lines on stdout.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/services/discovery/nearby_advert.h"
#include "core/services/discovery/unified_row_json.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "testing/child_process.h"
#include "testing/nearby_datagrams.h"
#include "testing/netns_pair.h"

namespace qv::nearby {
namespace {

const char* netns_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::uint64_t netns_secs() { return std::strtoull(netns_env("QV_NETNS_SECS"), nullptr, 10); }

void netns_say(const std::string& line) {
  std::cout << monotonic_ms() << " " << line << std::endl;
}

struct NetnsPrinter : discovery::UnifiedListener {
  void on_device_appeared(const discovery::UnifiedDeviceRow& r) override {
    std::string j;
    discovery::append_unified_row_json(j, r, false);
    netns_say("UNIFIED_APPEARED " + j);
  }
  void on_device_updated(const discovery::UnifiedDeviceRow& r) override { netns_say("UNIFIED_UPDATED " + r.key); }
  void on_device_lost(const std::string& key) override { netns_say("UNIFIED_LOST " + key); }
};

struct NetnsNearbyPrinter : discovery::NearbyDiscoveryListener {
  void on_device_appeared(const discovery::NearbyDevice& d) override {
    netns_say("NEARBY_APPEARED " + d.device_id + " " + d.control_addr + " " + d.os.value_or("null"));
  }
  void on_device_lost(const std::string& id) override { netns_say("NEARBY_LOST " + id); }
  void on_discovery_stopped(const QvError& e) override { netns_say("STOPPED " + e.text); }
};

std::shared_ptr<NearbyRouting> netns_routing(discovery::RegistryPorts& ports,
                                             std::shared_ptr<discovery::UnifiedRegistry>& reg, char id,
                                             const std::shared_ptr<NetnsPrinter>& printer) {
  reg = std::make_shared<discovery::UnifiedRegistry>(ports, system_clock());
  reg->set_listener(printer);
  NearbyRoutingConfig c;
  c.identity.device_id = std::string(64, id);
  c.identity.display_name = "";
  c.identity.tls_fingerprint = std::string(64, static_cast<char>(id + 1));
  c.identity.ble_token = "0011223344556677";
  return NearbyRouting::create(reg, c);
}

// Side A: crafted datagrams first, then visible for QV_NETNS_SECS, then off.
TEST(ChildProcess, NetnsVisibleDevice) {
  if (std::string(netns_env("QV_NETNS_ROLE")) != "visible") GTEST_SKIP();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // B is scanning by now
  if (std::string(netns_env("QV_NETNS_CRAFT")) == "1") {
    for (const auto& row : qv::testing::crafted_nearby_datagrams()) {
      ASSERT_TRUE(qv::testing::send_nearby_datagram_from("10.77.0.1", row.text)) << row.what;
    }
  }
  discovery::RegistryPorts ports;
  std::shared_ptr<discovery::UnifiedRegistry> reg;
  auto printer = std::make_shared<NetnsPrinter>();
  auto routing = netns_routing(ports, reg, 'a', printer);
  auto r = routing->nearby_visibility_advert(true, 0);
  ASSERT_TRUE(r) << r.error().text;
  std::this_thread::sleep_for(std::chrono::seconds(netns_secs()));
  ASSERT_TRUE(routing->nearby_visibility_advert(false, 0));
  netns_say("OFF");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(reg->snapshot().empty());  // A never lists itself
}

// Side B: scans for QV_NETNS_SECS.
TEST(ChildProcess, NetnsScanningDevice) {
  if (std::string(netns_env("QV_NETNS_ROLE")) != "scan") GTEST_SKIP();
  discovery::RegistryPorts ports;
  std::shared_ptr<discovery::UnifiedRegistry> reg;
  auto printer = std::make_shared<NetnsPrinter>();
  auto routing = netns_routing(ports, reg, 'b', printer);
  routing->set_shell_nearby_listener(std::make_shared<NetnsNearbyPrinter>());
  auto r = routing->start_nearby_discovery();
  ASSERT_TRUE(r) << r.error().text;
  std::this_thread::sleep_for(std::chrono::seconds(netns_secs()));
  for (const auto& row : reg->snapshot()) netns_say("ROW " + row.key);
}

// The other device is of this account (QV_NETNS_SIBLING holds its id).
struct NetnsSiblingPorts : discovery::RegistryPorts {
  bool is_account_sibling(std::string_view id) override { return id == netns_env("QV_NETNS_SIBLING"); }
};

// Both sides of one account: visible and scanning for QV_NETNS_SECS.
TEST(ChildProcess, NetnsSiblingDevice) {
  if (std::string(netns_env("QV_NETNS_ROLE")) != "sibling") GTEST_SKIP();
  NetnsSiblingPorts ports;
  std::shared_ptr<discovery::UnifiedRegistry> reg;
  auto printer = std::make_shared<NetnsPrinter>();
  auto routing = netns_routing(ports, reg, netns_env("QV_NETNS_ID")[0], printer);
  routing->set_shell_nearby_listener(std::make_shared<NetnsNearbyPrinter>());
  ASSERT_TRUE(routing->start_nearby_discovery());
  auto r = routing->nearby_visibility_advert(true, 0);
  ASSERT_TRUE(r) << r.error().text;
  std::this_thread::sleep_for(std::chrono::seconds(netns_secs()));
  for (const auto& row : reg->snapshot()) {
    std::string j;
    discovery::append_unified_row_json(j, row, false);
    netns_say("ROW " + j);
  }
}

struct NetnsLine {
  std::uint64_t at;
  std::string kind;
  std::string rest;
};

std::vector<NetnsLine> netns_lines(const std::string& out) {
  std::vector<NetnsLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    NetnsLine l;
    if (!(f >> l.at >> l.kind)) continue;
    std::getline(f, l.rest);
    if (!l.rest.empty() && l.rest.front() == ' ') l.rest.erase(0, 1);
    lines.push_back(l);
  }
  return lines;
}

// This program's ChildProcess.<test> run inside `side`'s namespace with
// `env` (and QV_LOG off unless `env` says otherwise).
qv::testing::ChildResult netns_child(const qv::testing::NetnsHost& side, const std::string& test,
                                 std::map<std::string, std::optional<std::string>> env, int timeout_ms) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto argv =
      qv::testing::NetnsPair::in_ns(side, {self, "--gtest_filter=ChildProcess." + test, "--gtest_catch_exceptions=0"});
  env.try_emplace("QV_LOG", "off");
  return qv::testing::run_command_with_timeout(argv, env, timeout_ms);
}

TEST(NearbyRoutingNetns, AVisibleDeviceAppearsOnTheOtherHostAndIsLostAfterItFallsSilent) {
  auto created = qv::testing::NetnsPair::create();
  if (!created) GTEST_SKIP() << created.error();
  auto& pair = *created;
  auto child = [&](const qv::testing::NetnsHost& side, const std::string& test, const std::string& role, int secs) {
    return netns_child(side, test,
                       {{"QV_NETNS_ROLE", role}, {"QV_NETNS_SECS", std::to_string(secs)}, {"QV_NETNS_CRAFT", "1"}},
                       60'000);
  };
  qv::testing::ChildResult a, b;
  std::thread scan([&] { b = child(pair->b(), "NetnsScanningDevice", "scan", 30); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  a = child(pair->a(), "NetnsVisibleDevice", "visible", 5);
  scan.join();
  ASSERT_TRUE(a.exited_ok()) << a.out << a.err;
  ASSERT_TRUE(b.exited_ok()) << b.out << b.err;

  const std::string a_id(64, 'a');
  std::uint64_t off_at = 0;
  for (const auto& l : netns_lines(a.out)) {
    if (l.kind == "OFF") off_at = l.at;
  }
  ASSERT_NE(off_at, 0u) << a.out;
  std::vector<std::string> appeared;
  std::optional<std::uint64_t> lost_at, unified_lost_at;
  std::string a_row;
  for (const auto& l : netns_lines(b.out)) {
    if (l.kind == "NEARBY_APPEARED") appeared.push_back(l.rest);
    if (l.kind == "NEARBY_LOST" && l.rest == a_id) lost_at = l.at;
    if (l.kind == "UNIFIED_LOST" && l.rest == a_id) unified_lost_at = l.at;
    if (l.kind == "UNIFIED_APPEARED" && l.rest.find("\"key\":\"" + a_id + "\"") != std::string::npos) a_row = l.rest;
  }
  // Of the crafted datagrams only the valid ones appear, with the source's
  // address and an unknown os dropped; then A itself.
  std::vector<std::string> want_appeared;
  for (const auto& row : qv::testing::crafted_nearby_datagrams()) {
    if (row.appears) want_appeared.push_back(row.device_id + " 10.77.0.1:53318 " + row.os);
  }
  want_appeared.push_back(a_id + " 10.77.0.1:53318 linux");
  EXPECT_EQ(appeared, want_appeared) << b.out;
  EXPECT_EQ(a_row,
            "{\"key\":\"" + a_id + "\",\"device_id\":\"" + a_id +
                "\",\"display_name\":\"Nearby device\",\"device_type\":\"desktop\",\"os\":\"linux\",\"on_lan\":true,"
                "\"on_ble\":false,\"on_server\":false,\"lan_control_addr\":\"10.77.0.1:53318\",\"ble_addr\":null,"
                "\"ble_token\":\"0011223344556677\",\"paired\":false,\"same_account\":false,\"rssi\":null,\"tier\":"
                "\"stranger\",\"link_state\":\"reachable\",\"failed_reason\":null,\"friend_account_id\":null,"
                "\"peer_radio_hint\":null,\"peer_needs_update\":false}");
  ASSERT_TRUE(lost_at && unified_lost_at) << b.out;
  // The last advert left at most one interval before A switched off.
  EXPECT_GE(*lost_at + discovery::kNearbyAdvertIntervalMs, off_at + discovery::kNearbyStaleWindowMs);
  EXPECT_GE(*unified_lost_at + discovery::kNearbyAdvertIntervalMs, off_at + discovery::kNearbyStaleWindowMs);
}

// A's address goes away for longer than the stale window, then comes back
// (the test waits out the back-off, about 50 s in all):
// A's advert loop degrades, re-creates its socket and resumes on its own, and
// B, which lost A meanwhile, sees it again without any restart.
TEST(NearbyRoutingNetns, AnAdvertiserRecoversFromALostAddress) {
  auto created = qv::testing::NetnsPair::create();
  if (!created) GTEST_SKIP() << created.error();
  auto& pair = *created;
  auto child = [&](const qv::testing::NetnsHost& side, const std::string& test, const std::string& role, int secs) {
    return netns_child(side, test,
                       {{"QV_NETNS_ROLE", role}, {"QV_NETNS_SECS", std::to_string(secs)}, {"QV_LOG", "warn"}},
                       90'000);
  };
  qv::testing::ChildResult a, b;
  std::thread scan([&] { b = child(pair->b(), "NetnsScanningDevice", "scan", 52); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread visible([&] { a = child(pair->a(), "NetnsVisibleDevice", "visible", 48); });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto flushed = pair->flush_ipv4(pair->a());
  ASSERT_TRUE(flushed) << flushed.error();
  // Past the stale window; A's back-off by then runs up to 16 s more.
  std::this_thread::sleep_for(std::chrono::seconds(21));
  auto restored = pair->restore_ipv4(pair->a());
  ASSERT_TRUE(restored) << restored.error();
  visible.join();
  scan.join();
  ASSERT_TRUE(a.exited_ok()) << a.out << a.err;
  ASSERT_TRUE(b.exited_ok()) << b.out << b.err;

  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = a.err.find(text); at != std::string::npos; at = a.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("nearby advert send failed (transient): "), 4u) << a.err;
  EXPECT_GE(count("nearby advert send: transport DEGRADED"), 1u) << a.err;
  EXPECT_GE(count("nearby advert send: discovery socket re-created — resuming"), 1u) << a.err;
  const std::string a_id(64, 'a');
  std::vector<std::string> kinds;
  for (const auto& l : netns_lines(b.out)) {
    if (l.rest.rfind(a_id, 0) == 0 && (l.kind == "NEARBY_APPEARED" || l.kind == "NEARBY_LOST")) kinds.push_back(l.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"NEARBY_APPEARED", "NEARBY_LOST", "NEARBY_APPEARED"})) << b.out;
}

// Multicast leaving A is dropped: B, of the same account, still hears A by
// unicast, because A's supplement reaches the one socket B reads.
TEST(NearbyRoutingNetns, UnicastCarriesTheAdvertWhenMulticastIsDropped) {
  auto created = qv::testing::NetnsPair::create();
  if (!created) GTEST_SKIP() << created.error();
  auto& pair = *created;
  if (auto dropped = qv::testing::NetnsPair::drop_outgoing_to(pair->a(), "224.0.0.167"); !dropped) {
    GTEST_SKIP() << "nftables unavailable: " << dropped.error();
  }
  const std::string a_id(64, 'a'), b_id(64, 'b');
  auto child = [&](const qv::testing::NetnsHost& side, const std::string& id, const std::string& sibling) {
    return netns_child(side, "NetnsSiblingDevice",
                       {{"QV_NETNS_ROLE", "sibling"},
                        {"QV_NETNS_SECS", "8"},
                        {"QV_NETNS_ID", id},
                        {"QV_NETNS_SIBLING", sibling}},
                       60'000);
  };
  qv::testing::ChildResult a, b;
  std::thread tb([&] { b = child(pair->b(), "b", a_id); });
  a = child(pair->a(), "a", b_id);
  tb.join();
  ASSERT_TRUE(a.exited_ok()) << a.out << a.err;
  ASSERT_TRUE(b.exited_ok()) << b.out << b.err;
  std::string b_row_of_a;
  bool a_lost = false;
  for (const auto& l : netns_lines(b.out)) {
    if (l.kind == "ROW" && l.rest.find("\"key\":\"" + a_id + "\"") != std::string::npos) b_row_of_a = l.rest;
    if (l.kind == "NEARBY_LOST") a_lost = true;
  }
  ASSERT_FALSE(b_row_of_a.empty()) << b.out;
  EXPECT_NE(b_row_of_a.find("\"same_account\":true"), std::string::npos) << b_row_of_a;
  EXPECT_NE(b_row_of_a.find("\"tier\":\"own\""), std::string::npos) << b_row_of_a;
  EXPECT_NE(b_row_of_a.find("\"on_lan\":true"), std::string::npos) << b_row_of_a;
  EXPECT_FALSE(a_lost);
}

}  // namespace
}  // namespace qv::nearby
