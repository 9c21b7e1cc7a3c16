// Two hosts in network namespaces joined by a veth pair, one child process of
// this program per namespace, each a device with its nearby routing on the
// real ports. The test drives each child over JSON lines (the protocol of
// testing/qv-invoke/invoke_process.h) and waits for what it reports: every
// wait is for an event, under a deadline far above what the step takes. A
// scanner whose stale window matters runs on a manual clock that the test
// steps; nothing here measures time.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/services/discovery/nearby_scan.h"
#include "core/services/discovery/unified_row_json.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "testing/manual_clock.h"
#include "testing/nearby_datagrams.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"
#include "testing/text_checks.h"

namespace qv::nearby::detail_nearby_routing_netns_net_test {

// Far above any step on a loaded machine: reaching one is a failure, never a bound.
constexpr int kNetnsWaitMs = 60'000;

const char* netns_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// --- the child ------------------------------------------------------------

// The child's half of the line protocol: requests {"id","cmd","args"} in,
// answers {"id","ok"} and events {"event","payload"} out, each line whole
// (the routing's threads write events while the main thread answers).
class NetnsLines {
 public:
  void event(const std::string& name, nlohmann::json payload) {
    write(nlohmann::json{{"event", name}, {"payload", std::move(payload)}}.dump());
  }
  // Answers each request with what `handle` returns, until the input ends.
  void serve(const std::function<nlohmann::json(const std::string&, const nlohmann::json&)>& handle) {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto request = nlohmann::json::parse(line, nullptr, false);
      if (!request.is_object()) continue;
      const auto args = request.contains("args") ? request["args"] : nlohmann::json::object();
      write(nlohmann::json{{"id", request["id"]}, {"ok", handle(request.value("cmd", ""), args)}}.dump());
    }
  }

 private:
  void write(const std::string& line) {
    std::lock_guard lock(mu_);
    std::cout << line << std::endl;
  }
  std::mutex mu_;
};

struct NetnsUnifiedLines : discovery::UnifiedListener {
  NetnsLines& out;
  explicit NetnsUnifiedLines(NetnsLines& o) : out(o) {}
  void on_device_appeared(const discovery::UnifiedDeviceRow& r) override {
    std::string row;
    discovery::append_unified_row_json(row, r, false);
    out.event("unifiedAppeared", {{"key", r.key}, {"row", row}});
  }
  void on_device_updated(const discovery::UnifiedDeviceRow& r) override { out.event("unifiedUpdated", {{"key", r.key}}); }
  void on_device_lost(const std::string& key) override { out.event("unifiedLost", {{"key", key}}); }
};

struct NetnsNearbyLines : discovery::NearbyDiscoveryListener {
  NetnsLines& out;
  explicit NetnsNearbyLines(NetnsLines& o) : out(o) {}
  void on_device_appeared(const discovery::NearbyDevice& d) override {
    out.event("nearbyAppeared", {{"device_id", d.device_id},
                                 {"control_addr", d.control_addr},
                                 {"os", d.os ? nlohmann::json(*d.os) : nlohmann::json(nullptr)}});
  }
  void on_device_lost(const std::string& id) override { out.event("nearbyLost", {{"device_id", id}}); }
  void on_discovery_stopped(const QvError& e) override { out.event("scanStopped", {{"text", e.text}}); }
};

// The other device is of this account when QV_NETNS_SIBLING holds its id.
struct NetnsPorts : discovery::RegistryPorts {
  bool is_account_sibling(std::string_view id) override { return id == netns_env("QV_NETNS_SIBLING"); }
};

// One device, 64 times the letter QV_NETNS_ID, on the system clock or, with
// QV_NETNS_MANUAL_CLOCK=1, on a clock only "advance" moves. Commands: "scan",
// "visible" {"visible"}, "advance" {"ms"}, "rows" (the unified rows as JSON
// texts). Each answers null or, for a refusal, its text.
TEST(ChildProcess, NetnsDevice) {
  const std::string letter = netns_env("QV_NETNS_ID");
  if (letter.size() != 1) GTEST_SKIP();
  const bool manual = std::string(netns_env("QV_NETNS_MANUAL_CLOCK")) == "1";
  qv::testing::ManualClock clock;
  lan::DiscoveryPacing pacing;
  pacing.clock = &clock;
  const Clock& used_clock = manual ? static_cast<const Clock&>(clock) : system_clock();
  NetnsLines lines;
  NetnsPorts ports;
  auto registry = std::make_shared<discovery::UnifiedRegistry>(ports, used_clock);
  registry->set_listener(std::make_shared<NetnsUnifiedLines>(lines));
  NearbyRoutingConfig c;
  c.identity.device_id = std::string(64, letter[0]);
  c.identity.display_name = "";
  c.identity.tls_fingerprint = std::string(64, static_cast<char>(letter[0] + 1));
  c.identity.ble_token = "0011223344556677";
  if (manual) {
    c.clock = &clock;
    c.pacing = &pacing;
  }
  auto routing = NearbyRouting::create(registry, c);
  routing->set_shell_nearby_listener(std::make_shared<NetnsNearbyLines>(lines));
  auto status = [](const Status& s) { return s ? nlohmann::json(nullptr) : nlohmann::json(s.error().text); };
  lines.serve([&](const std::string& cmd, const nlohmann::json& args) -> nlohmann::json {
    if (cmd == "scan") return status(routing->start_nearby_discovery());
    if (cmd == "visible") return status(routing->nearby_visibility_advert(args.value("visible", false), 0));
    if (cmd == "advance" && manual) {
      clock.advance(args.value("ms", std::uint64_t{0}));
      return nullptr;
    }
    if (cmd == "rows") {
      nlohmann::json rows = nlohmann::json::array();
      for (const auto& r : registry->snapshot()) {
        std::string j;
        discovery::append_unified_row_json(j, r, false);
        rows.push_back(j);
      }
      return rows;
    }
    return "unknown command " + cmd;
  });
  // Ends the routing's threads while the clock they read still exists.
  routing->shutdown();
}

// --- the test's side --------------------------------------------------------

// One child device in `side`'s namespace, logging at `log` (QV_LOG) to a file
// of its own.
struct NetnsChild {
  qv::testing::TempDir home;
  std::unique_ptr<qv::testing::InvokeProcess> p;
  int next_id = 1;

  NetnsChild(const qv::testing::NetnsHost& side, std::map<std::string, std::optional<std::string>> env,
             const std::string& log = "off") {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    p = std::make_unique<qv::testing::InvokeProcess>(
        home.path(),
        qv::testing::NetnsPair::in_ns(side, {self, "--gtest_filter=ChildProcess.NetnsDevice", "--gtest_catch_exceptions=0"}),
        qv::testing::InvokeOptions{.log = log, .stderr_file = home.path() / "child.err", .env = std::move(env)});
  }
  // The answer's "ok", or the last line read when there is none.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nullptr) {
    const std::string last = p->call(next_id++, cmd, args.is_null() ? "" : args.dump()).back();
    auto answer = nlohmann::json::parse(last, nullptr, false);
    return answer.is_object() && answer.contains("ok") ? answer["ok"] : nlohmann::json(last);
  }
  std::optional<nlohmann::json> event_of(const std::string& name, const std::string& field, const std::string& value,
                                         int timeout_ms = kNetnsWaitMs) {
    return p->next_event(name, timeout_ms, [&](const nlohmann::json& e) { return e.value(field, "") == value; });
  }
  // The nearby sightings reported so far, each "device_id control_addr os".
  std::vector<std::string> nearby_appeared() const {
    std::vector<std::string> out;
    for (const auto& e : p->events_read("nearbyAppeared")) {
      out.push_back(e.value("device_id", "") + " " + e.value("control_addr", "") + " " +
                    (e["os"].is_string() ? e["os"].get<std::string>() : "null"));
    }
    return out;
  }
};

// Two fresh devices announced on the scanner's own host, each waited for. The
// scan loop reports a datagram's device before it sweeps, so once the second
// is reported a sweep has run on the scanner's clock as it was when the first
// was sent, and whatever that sweep found stale was reported before.
::testing::AssertionResult scan_caught_up(NetnsChild& scanner, const qv::testing::NetnsHost& scanner_host) {
  static int fresh = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(++fresh);
    const std::string id = std::string(64 - n.size(), 'c') + n;
    if (!qv::testing::send_nearby_datagram(scanner_host,
                                           qv::testing::crafted_nearby_advert(id, "10.77.0.2:53318", "linux"))) {
      return ::testing::AssertionFailure() << "could not announce " << id;
    }
    if (!scanner.event_of("nearbyAppeared", "device_id", id)) {
      return ::testing::AssertionFailure() << "the scanner never reported " << id;
    }
  }
  return ::testing::AssertionSuccess();
}

// Steps the scanner's manual clock to 1 s short of the stale window after
// `id`'s last advert, where it still holds `id`, then on in steps of 1 s until
// it loses it (an advert of `id` still on its way at the first step moves the
// last advert on by a step).
::testing::AssertionResult lost_after_the_stale_window(NetnsChild& scanner, const qv::testing::NetnsHost& scanner_host,
                                                       const std::string& id) {
  auto lost = [&] {
    const auto all = scanner.p->events_read("nearbyLost");
    return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.value("device_id", "") == id; });
  };
  scanner.call("advance", {{"ms", discovery::kNearbyStaleWindowMs - 1'000}});
  if (auto caught = scan_caught_up(scanner, scanner_host); !caught) return caught;
  if (lost()) return ::testing::AssertionFailure() << id << " lost before the stale window";
  for (int step = 0; step < 10; ++step) {
    scanner.call("advance", {{"ms", 1'000}});
    if (auto caught = scan_caught_up(scanner, scanner_host); !caught) return caught;
    if (lost()) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << id << " still held 10 s after the stale window";
}

TEST(NearbyRoutingNetns, AVisibleDeviceAppearsOnTheOtherHostAndIsLostAfterItFallsSilent) {
  auto created = qv::testing::NetnsPair::create();
  if (!created) GTEST_SKIP() << created.error();
  auto& pair = *created;
  NetnsChild b(pair->b(), {{"QV_NETNS_ID", "b"}, {"QV_NETNS_MANUAL_CLOCK", "1"}});
  NetnsChild a(pair->a(), {{"QV_NETNS_ID", "a"}});
  ASSERT_EQ(b.call("scan"), nullptr);

  // Crafted datagrams from A's host, and a valid one sent last that marks
  // their end.
  const std::string end_id(64, 'e');
  ASSERT_TRUE(qv::testing::send_crafted_until_seen(
      pair->a(), end_id, [&] { return b.event_of("nearbyAppeared", "device_id", end_id, 2'000).has_value(); }));

  const std::string a_id(64, 'a');
  ASSERT_EQ(a.call("visible", {{"visible", true}}), nullptr);
  auto a_row = b.event_of("unifiedAppeared", "key", a_id);
  ASSERT_TRUE(a_row);
  EXPECT_EQ((*a_row)["row"],
            "{\"key\":\"" + a_id + "\",\"device_id\":\"" + a_id +
                "\",\"display_name\":\"Nearby device\",\"device_type\":\"desktop\",\"os\":\"linux\",\"on_lan\":true,"
                "\"on_ble\":false,\"on_server\":false,\"lan_control_addr\":\"10.77.0.1:53318\",\"ble_addr\":null,"
                "\"ble_token\":\"0011223344556677\",\"paired\":false,\"same_account\":false,\"rssi\":null,\"tier\":"
                "\"stranger\",\"link_state\":\"reachable\",\"failed_reason\":null,\"friend_account_id\":null,"
                "\"peer_radio_hint\":null,\"peer_needs_update\":false}");
  ASSERT_TRUE(b.event_of("nearbyAppeared", "device_id", a_id));
  // Of the crafted datagrams only the valid ones appear, with the source's
  // address and an unknown os dropped; then A itself.
  std::vector<std::string> want;
  for (const auto& row : qv::testing::crafted_nearby_datagrams()) {
    if (row.appears) want.push_back(row.device_id + " 10.77.0.1:53318 " + row.os);
  }
  want.push_back(end_id + " 10.77.0.1:53318 linux");
  std::sort(want.begin(), want.end());
  auto appeared = b.nearby_appeared();
  ASSERT_FALSE(appeared.empty());
  EXPECT_EQ(appeared.back(), a_id + " 10.77.0.1:53318 linux");
  appeared.pop_back();
  std::sort(appeared.begin(), appeared.end());
  EXPECT_EQ(appeared, want);

  ASSERT_EQ(a.call("visible", {{"visible", false}}), nullptr);
  EXPECT_EQ(a.call("rows"), nlohmann::json::array());  // A never lists itself
  // B's clock has not moved: nothing went stale yet.
  EXPECT_TRUE(b.p->events_read("nearbyLost").empty());
  ASSERT_TRUE(lost_after_the_stale_window(b, pair->b(), a_id));
  ASSERT_TRUE(b.event_of("unifiedLost", "key", a_id));
  for (const auto& row : b.call("rows")) EXPECT_EQ(row.get<std::string>().find(a_id), std::string::npos) << row;
  EXPECT_EQ(a.p->finish(), 0);
  EXPECT_EQ(b.p->finish(), 0);
}

// A's address goes while it is visible: its advert loop degrades, and B,
// stepped past the stale window meanwhile, loses it. With the address back A
// re-creates its socket and resumes on its own, and B sees it again without
// any restart.
TEST(NearbyRoutingNetns, AnAdvertiserRecoversFromALostAddress) {
  auto created = qv::testing::NetnsPair::create();
  if (!created) GTEST_SKIP() << created.error();
  auto& pair = *created;
  NetnsChild b(pair->b(), {{"QV_NETNS_ID", "b"}, {"QV_NETNS_MANUAL_CLOCK", "1"}});
  NetnsChild a(pair->a(), {{"QV_NETNS_ID", "a"}}, "warn");
  const std::string a_id(64, 'a');
  ASSERT_EQ(b.call("scan"), nullptr);
  ASSERT_EQ(a.call("visible", {{"visible", true}}), nullptr);
  ASSERT_TRUE(b.event_of("nearbyAppeared", "device_id", a_id));

  auto flushed = pair->flush_ipv4(pair->a());
  ASSERT_TRUE(flushed) << flushed.error();
  const std::string degraded_line = "nearby advert send: transport DEGRADED";
  auto degraded = a.p->wait_for_log(degraded_line, 1, kNetnsWaitMs);
  ASSERT_TRUE(degraded) << a.p->log_text();
  EXPECT_EQ(qv::testing::count_of(degraded->substr(0, degraded->find(degraded_line)),
                                  "nearby advert send failed (transient): "),
            4u)
      << *degraded;
  ASSERT_TRUE(lost_after_the_stale_window(b, pair->b(), a_id));

  auto restored = pair->restore_ipv4(pair->a());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(a.p->wait_for_log("nearby advert send: discovery socket re-created — resuming", 1, kNetnsWaitMs))
      << a.p->log_text();
  auto second_sight = [&, seen = 0](const nlohmann::json& e) mutable {
    return e.value("device_id", "") == a_id && ++seen == 2;
  };
  ASSERT_TRUE(b.p->next_event("nearbyAppeared", kNetnsWaitMs, second_sight)) << "A's adverts did not come back";
  // Seen, lost while A had no address, seen again: nothing more.
  auto of_a = [&](const std::string& kind) {
    const auto all = b.p->events_read(kind);
    return std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.value("device_id", "") == a_id; });
  };
  EXPECT_EQ(of_a("nearbyAppeared"), 2);
  EXPECT_EQ(of_a("nearbyLost"), 1);
  EXPECT_EQ(a.p->finish(), 0);
  EXPECT_EQ(b.p->finish(), 0);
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
  NetnsChild a(pair->a(), {{"QV_NETNS_ID", "a"}, {"QV_NETNS_SIBLING", b_id}});
  NetnsChild b(pair->b(), {{"QV_NETNS_ID", "b"}, {"QV_NETNS_SIBLING", a_id}});
  for (NetnsChild* side : {&a, &b}) {
    ASSERT_EQ(side->call("scan"), nullptr);
    ASSERT_EQ(side->call("visible", {{"visible", true}}), nullptr);
  }
  // A learns B from B's multicast, then reaches it by unicast.
  ASSERT_TRUE(a.event_of("nearbyAppeared", "device_id", b_id));
  auto a_on_b = b.event_of("nearbyAppeared", "device_id", a_id);
  ASSERT_TRUE(a_on_b) << "B never heard A";
  EXPECT_EQ((*a_on_b)["control_addr"], "10.77.0.1:53318");
  std::string b_row_of_a;
  for (const auto& row : b.call("rows")) {
    if (row.get<std::string>().find("\"key\":\"" + a_id + "\"") != std::string::npos) b_row_of_a = row.get<std::string>();
  }
  ASSERT_FALSE(b_row_of_a.empty());
  EXPECT_NE(b_row_of_a.find("\"same_account\":true"), std::string::npos) << b_row_of_a;
  EXPECT_NE(b_row_of_a.find("\"tier\":\"own\""), std::string::npos) << b_row_of_a;
  EXPECT_NE(b_row_of_a.find("\"on_lan\":true"), std::string::npos) << b_row_of_a;
  EXPECT_EQ(a.p->finish(), 0);
  EXPECT_EQ(b.p->finish(), 0);
}

}  // namespace qv::nearby::detail_nearby_routing_netns_net_test
