// Two command hosts in two network namespaces: one made visible, the other
// scanning. What the scanner reports is what a real advert, sent every 2 s on
// the real ports, carried across the veth; the test itself hears the group
// on the scanner's host beside it, and crafts datagrams on the visible one.
// Every wait has a deadline far above what the step takes: none of them is
// a measure of speed.
#include <gtest/gtest.h>
#include "core/domain/crypto/lower_hex.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/nearby_datagrams.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"
#include "testing/text_checks.h"

namespace qv::testing {
namespace {

std::string nearby_data_folder(const TempDir& home) { return (home.path() / "com.quorvane.app").string(); }

// Far above any step on a loaded machine: reaching one is a failure, never a bound.
constexpr int kFixtureWaitMs = 180'000;
constexpr int kEventWaitMs = 60'000;

// Two data folders: A named "Alpha"; B named "Beta", of A's account or of its own.
::testing::AssertionResult make_nearby_folders(const TempDir& home_a, const TempDir& home_b, bool one_account) {
  auto a = run_command_with_timeout({sibling_program("qv-fixture"), "provision", nearby_data_folder(home_a), "Alpha"}, {},
                                    kFixtureWaitMs);
  if (!a.exited_ok()) return ::testing::AssertionFailure() << "provision A: " << a.err;
  auto b = one_account ? run_command_with_timeout({sibling_program("qv-fixture"), "join", nearby_data_folder(home_a),
                                                   nearby_data_folder(home_b), "Beta"},
                                                  {}, kFixtureWaitMs)
                       : run_command_with_timeout({sibling_program("qv-fixture"), "provision", nearby_data_folder(home_b), "Beta"},
                                                  {}, kFixtureWaitMs);
  if (!b.exited_ok()) return ::testing::AssertionFailure() << "make B: " << b.err;
  return ::testing::AssertionSuccess();
}

// Two hosts with a data folder each (made by make_nearby_folders), with
// `hear_group` the group heard on B's host, and one qv-invoke per namespace
// with its core open (call id 1 on each). `bounds`, when given, is the
// timeouts file both hosts open their cores with.
struct NearbyHosts {
  TempDir home_a, home_b;
  std::unique_ptr<NearbyGroupCapture> capture;
  std::unique_ptr<InvokeProcess> a, b;
  // Set before start: the two accounts are made friends (qv-fixture befriend
  // with these flags), and `friends` holds what the fixture printed.
  std::optional<std::vector<std::string>> befriend;
  nlohmann::json friends;

  ::testing::AssertionResult start(const NetnsPair& pair, bool one_account, bool hear_group,
                                   const InvokeOptions& a_options = {}, std::string_view bounds = {},
                                   const InvokeOptions& b_options = {}) {
    if (auto made = make_nearby_folders(home_a, home_b, one_account); !made) return made;
    if (befriend) {
      std::vector<std::string> cmd = {sibling_program("qv-fixture"), "befriend", nearby_data_folder(home_a),
                                      nearby_data_folder(home_b)};
      cmd.insert(cmd.end(), befriend->begin(), befriend->end());
      auto made = run_command_with_timeout(cmd, {}, kFixtureWaitMs);
      if (!made.exited_ok()) return ::testing::AssertionFailure() << "befriend: " << made.err;
      friends = nlohmann::json::parse(made.out, nullptr, false);
      if (!friends.is_object()) return ::testing::AssertionFailure() << "befriend printed " << made.out;
    }
    if (hear_group) {
      std::string error;
      capture = NearbyGroupCapture::start(pair.b(), error);
      if (!capture) return ::testing::AssertionFailure() << "hearing the group on B: " << error;
    }
    std::vector<std::string> host = {sibling_program("qv-invoke")};
    if (!bounds.empty()) {
      const auto file = home_a.path() / "timeouts.json";
      std::ofstream(file) << bounds;
      host.insert(host.end(), {"--timeouts", file.string()});
    }
    a = std::make_unique<InvokeProcess>(home_a.path(), NetnsPair::in_ns(pair.a(), host), a_options);
    b = std::make_unique<InvokeProcess>(home_b.path(), NetnsPair::in_ns(pair.b(), host), b_options);
    for (InvokeProcess* p : {a.get(), b.get()}) {
      const std::string answer = p->call(1, "new_core").back();
      if (answer != R"({"id":1,"ok":null})") return ::testing::AssertionFailure() << "new_core: " << answer;
    }
    return ::testing::AssertionSuccess();
  }
};

bool nearby_device_is(const nlohmann::json& payload, const std::string& id) {
  return payload.contains("device") && payload["device"].value("device_id", "") == id;
}

// Polls `capture` until it heard a datagram holding `needle`.
bool wait_heard(const NearbyGroupCapture& capture, std::string_view needle, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (capture.heard_with(needle).empty()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Polls `capture` until, after the datagram `mark`, it heard one holding
// `needle`. A capture keeps datagrams in the order they arrived, so that one
// arrived after the mark did.
bool wait_heard_after_mark(const NearbyGroupCapture& capture, std::string_view mark, std::string_view needle,
                           int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto heard = capture.heard();
    auto at = std::find_if(heard.begin(), heard.end(), [&](const auto& h) { return h.text == mark; });
    if (at != heard.end() &&
        std::any_of(at + 1, heard.end(), [&](const auto& h) { return h.text.find(needle) != std::string::npos; })) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

const std::vector<std::string> kRowKeys = {
    "key",      "device_id",    "display_name", "device_type", "os",   "on_lan",    "on_ble",
    "on_server", "lan_control_addr", "ble_addr", "ble_token", "paired", "same_account", "rssi",
    "tier",     "link_state",   "failed_reason", "friend_account_id", "peer_radio_hint", "peer_needs_update"};

std::vector<std::string> keys_in_order(const std::string& object_text) {
  std::vector<std::string> keys;
  nlohmann::json::parser_callback_t keep_order = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return true;
  };
  // Only the keys the callback saw are wanted; the value is named, as GCC's
  // unused-result check looks through a cast to void.
  const nlohmann::json whole = nlohmann::json::parse(object_text, keep_order);
  return keys;
}

struct NearbyCase {
  std::string what;
  bool one_account;  // B joins A's account; else each has its own
  bool want_same_account;
  std::string want_tier;
};

TEST(InvokeNearbyNet, ScannerListsTheVisibleDevice) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  const std::vector<NearbyCase> cases = {
      {"two accounts", false, false, "stranger"},
      {"two devices of one account", true, true, "own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NearbyHosts hosts;
    ASSERT_TRUE(hosts.start(**pair, c.one_account, true));
    InvokeProcess& a = *hosts.a;
    InvokeProcess& b = *hosts.b;
    ASSERT_EQ(b.call(2, "register_unified_listeners").back(), R"({"id":2,"ok":null})");
    ASSERT_EQ(a.call(3, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").back(), R"({"id":3,"ok":null})");
    ASSERT_EQ(b.call(4, "start_nearby_discovery").back(), R"({"id":4,"ok":null})");
    EXPECT_EQ(b.call(5, "is_nearby_discovering").back(), R"({"id":5,"ok":true})");
    EXPECT_EQ(a.call(6, "is_nearby_visible").back(), R"({"id":6,"ok":true})");

    auto nearby = b.next_event("onNearbyDeviceAppeared", kEventWaitMs);
    ASSERT_TRUE(nearby);
    const auto& device = (*nearby)["device"];
    EXPECT_EQ(device["control_addr"], "10.77.0.1:53318");
    EXPECT_EQ(device["os"], "linux");
    const std::string a_id = device["device_id"];
    auto unified = b.next_event("onUnifiedDeviceAppeared", kEventWaitMs);
    ASSERT_TRUE(unified);
    EXPECT_EQ((*unified)["device"]["device_id"], a_id);

    // What went over the wire, as B's host heard it, named by A's certificate.
    // The test's own socket may read the advert later than B did.
    ASSERT_TRUE(wait_heard(*hosts.capture, a_id, kEventWaitMs))
        << "heard " << hosts.capture->heard().size() << " datagrams, none of " << a_id;
    const auto heard = hosts.capture->heard_with(a_id);
    auto advert = nlohmann::json::parse(heard.front().text, nullptr, false);
    ASSERT_TRUE(advert.is_object()) << heard.front().text;
    const std::string fp = advert.value("fingerprint", ""), token = advert.value("identityToken", "");
    EXPECT_TRUE(crypto::is_lower_hex(fp, 64)) << fp;
    EXPECT_TRUE(crypto::is_lower_hex(token, 16)) << token;
    EXPECT_EQ(device["advertised_tls_cert_fp"], fp);
    EXPECT_EQ(heard.front().text,
              R"({"alias":"Alpha","deviceType":"desktop","fingerprint":")" + fp +
                  R"(","protocol":"https","port":53317,"announce":true,"nearby":true,"orvNearby":{"v":1,"deviceId":")" +
                  a_id + R"(","type":"desktop","controlAddr":"10.77.0.1:53318","os":"linux"},"identityToken":")" +
                  token + R"("})");

    const auto listed_lines = b.call(7, "list_unified_devices");
    ASSERT_FALSE(listed_lines.empty()) << "no answer; B's wait status " << b.finish();
    const std::string listed_line = listed_lines.back();
    auto listed = nlohmann::json::parse(listed_line);
    ASSERT_TRUE(listed.contains("ok")) << listed_line;
    ASSERT_EQ(listed["ok"].size(), 1u) << listed_line;
    const auto& row = listed["ok"][0];
    // The key order is that of the answer's text (a parsed value sorts its keys).
    const std::string head = R"({"id":7,"ok":[)";
    ASSERT_TRUE(listed_line.starts_with(head) && listed_line.ends_with("]}")) << listed_line;
    EXPECT_EQ(keys_in_order(listed_line.substr(head.size(), listed_line.size() - head.size() - 2)), kRowKeys);
    EXPECT_EQ(row["device_id"], a_id);
    EXPECT_EQ(row["on_lan"], true);
    EXPECT_EQ(row["lan_control_addr"], "10.77.0.1:53318");
    EXPECT_EQ(row["same_account"], c.want_same_account);
    EXPECT_EQ(row["tier"], c.want_tier);
    EXPECT_EQ(row["link_state"], "reachable");
    EXPECT_EQ(row["rssi"], nullptr);
    EXPECT_EQ(row["peer_radio_hint"], nullptr);
    // The rescan cool-down starts at its full length; a second call inside it
    // gets what is left (how that counts down is the routing's manual-clock
    // test: here the time between the two calls is the machine's).
    auto first = nlohmann::json::parse(b.call(9, "rescan_nearby").back());
    EXPECT_EQ(first["ok"], 15000) << first.dump();
    auto second = nlohmann::json::parse(b.call(10, "rescan_nearby").back());
    ASSERT_TRUE(second["ok"].is_number_unsigned()) << second.dump();
    EXPECT_LE(second["ok"].get<std::uint64_t>(), 15000u);
    // A does not scan, and never lists itself.
    EXPECT_EQ(a.call(8, "list_unified_devices").back(), R"({"id":8,"ok":[]})");

    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
  }
}

// The hosts run on real clocks, so this waits for the loss itself, with the
// stale window shortened to three adverts' silence; that the loss comes only
// after the window is the scan's and the routing's manual-clock tests. B can
// only lose A once A's adverts stopped.
TEST(InvokeNearbyNet, AHiddenDeviceFallsSilentAndIsLost) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  NearbyHosts hosts;
  ASSERT_TRUE(hosts.start(**pair, false, false, {}, R"({"nearby_stale_window": 6000})",
                          {.log = "qv::svc::nearby=debug", .stderr_file = hosts.home_b.path() / "qv-invoke.err"}));
  InvokeProcess& a = *hosts.a;
  InvokeProcess& b = *hosts.b;
  ASSERT_EQ(b.call(2, "register_unified_listeners").back(), R"({"id":2,"ok":null})");
  ASSERT_EQ(a.call(2, "register_nearby_listeners").back(), R"({"id":2,"ok":null})");
  const auto visible = a.call(3, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})");
  ASSERT_EQ(visible.back(), R"({"id":3,"ok":null})");
  EXPECT_EQ(visible.front(), R"({"event":"onNearbyVisibilityChanged","payload":{"visible":true}})");
  ASSERT_EQ(b.call(3, "start_nearby_discovery").back(), R"({"id":3,"ok":null})");
  auto appeared = b.next_event("onNearbyDeviceAppeared", kEventWaitMs);
  ASSERT_TRUE(appeared);
  const std::string a_id = (*appeared)["device"]["device_id"];

  const auto hidden = a.call(4, "set_nearby_visible", R"({"visible":false,"timeoutSecs":0})");
  ASSERT_EQ(hidden.back(), R"({"id":4,"ok":null})");
  EXPECT_EQ(hidden.front(), R"({"event":"onNearbyVisibilityChanged","payload":{"visible":false}})");
  EXPECT_EQ(a.call(5, "is_nearby_visible").back(), R"({"id":5,"ok":false})");

  ASSERT_TRUE(b.next_event("onNearbyDeviceLost", kEventWaitMs,
                           [&](const nlohmann::json& p) { return p.value("device_id", "") == a_id; }));
  // Lost by the window the host was given, not the default one.
  EXPECT_TRUE(b.wait_for_log("stale_after_ms=6000", 1, kEventWaitMs)) << b.log_text();
  auto unified_lost = b.next_event("onUnifiedDeviceLost", kEventWaitMs,
                                   [&](const nlohmann::json& p) { return p.value("key", "") == a_id; });
  ASSERT_TRUE(unified_lost);
  EXPECT_EQ(*unified_lost, nlohmann::json({{"key", a_id}}));
  EXPECT_EQ(b.call(4, "list_unified_devices").back(), R"({"id":4,"ok":[]})");
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

// Datagrams crafted on A's host, one row each: only the valid ones appear, on
// the address they came from and with an os B knows. A valid advert sent last
// marks the end (datagrams from one socket arrive and are read in order).
TEST(InvokeNearbyNet, CraftedDatagramsAppearOnlyWhenValid) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  TempDir home_b;
  ASSERT_TRUE(run_command_with_timeout({sibling_program("qv-fixture"), "provision", nearby_data_folder(home_b), "Beta"}, {},
                                       kFixtureWaitMs)
                  .exited_ok());
  InvokeProcess b(home_b.path(), NetnsPair::in_ns((*pair)->b(), {sibling_program("qv-invoke")}));
  ASSERT_EQ(b.call(1, "new_core").back(), R"({"id":1,"ok":null})");
  ASSERT_EQ(b.call(2, "start_nearby_discovery").back(), R"({"id":2,"ok":null})");
  const std::string last_id(64, 'e');
  const auto rows = crafted_nearby_datagrams();
  ASSERT_TRUE(send_crafted_until_seen((*pair)->a(), last_id, [&] {
    return b.next_event("onNearbyDeviceAppeared", 2'000,
                        [&](const nlohmann::json& p) { return nearby_device_is(p, last_id); })
        .has_value();
  }));
  std::map<std::string, nlohmann::json> appeared;
  for (const auto& p : b.events_read("onNearbyDeviceAppeared")) appeared[p["device"]["device_id"]] = p["device"];
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto it = appeared.find(row.device_id);
    ASSERT_EQ(it != appeared.end(), row.appears);
    if (!row.appears) continue;
    EXPECT_EQ(it->second["control_addr"], "10.77.0.1:53318");
    EXPECT_EQ(it->second["os"].dump(), row.os == "null" ? "null" : "\"" + row.os + "\"");
  }
  EXPECT_EQ(b.finish(), 0);
}

// Both of one account, visible and scanning; A's multicast never leaves its
// host. B hears A all the same, by the unicast A sends to the devices of its
// account it knows (through the one socket B reads).
TEST(InvokeNearbyNet, UnicastCarriesTheAdvertWhenMulticastIsDropped) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  if (auto dropped = NetnsPair::drop_outgoing_to((*pair)->a(), "224.0.0.167"); !dropped) {
    GTEST_SKIP() << "nftables unavailable: " << dropped.error();
  }
  // B's host hears only what reaches the group: its socket would take a share of the unicast.
  NearbyHosts hosts;
  ASSERT_TRUE(hosts.start(**pair, true, false));
  InvokeProcess& a = *hosts.a;
  InvokeProcess& b = *hosts.b;
  int id = 2;
  for (InvokeProcess* p : {&a, &b}) {
    ASSERT_EQ(p->call(id, "start_nearby_discovery").back(), R"({"id":)" + std::to_string(id) + R"(,"ok":null})");
    ++id;
    ASSERT_EQ(p->call(id, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").back(),
              R"({"id":)" + std::to_string(id) + R"(,"ok":null})");
    ++id;
  }
  // A learns B from B's multicast, then reaches it by unicast.
  auto b_on_a = a.next_event("onNearbyDeviceAppeared", kEventWaitMs);
  ASSERT_TRUE(b_on_a);
  auto a_on_b = b.next_event("onNearbyDeviceAppeared", kEventWaitMs);
  ASSERT_TRUE(a_on_b) << "B never heard A";
  const std::string a_id = (*a_on_b)["device"]["device_id"];
  EXPECT_EQ((*a_on_b)["device"]["control_addr"], "10.77.0.1:53318");
  auto listed = nlohmann::json::parse(b.call(id++, "list_unified_devices").back());
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["device_id"], a_id);
  EXPECT_EQ(listed["ok"][0]["same_account"], true);
  EXPECT_EQ(listed["ok"][0]["tier"], "own");
  EXPECT_EQ(listed["ok"][0]["on_lan"], true);
  EXPECT_TRUE(b.events_read("onNearbyDeviceLost").empty());
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

// A's address goes while it is visible: its sends fail, the loop degrades
// after four warnings and backs off; with the address back it re-creates its
// socket and resumes on its own, and B hears it again with no restart.
TEST(InvokeNearbyNet, AnAdvertiserWithoutItsAddressDegradesAndResumes) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  NearbyHosts hosts;
  ASSERT_TRUE(hosts.start(**pair, false, true, {.log = "warn", .stderr_file = hosts.home_a.path() / "qv-invoke.err"}));
  InvokeProcess& a = *hosts.a;
  InvokeProcess& b = *hosts.b;
  ASSERT_EQ(a.call(2, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").back(), R"({"id":2,"ok":null})");
  ASSERT_EQ(b.call(2, "start_nearby_discovery").back(), R"({"id":2,"ok":null})");
  auto appeared = b.next_event("onNearbyDeviceAppeared", kEventWaitMs);
  ASSERT_TRUE(appeared);
  const std::string a_id = (*appeared)["device"]["device_id"];

  auto flushed = (*pair)->flush_ipv4((*pair)->a());
  ASSERT_TRUE(flushed) << flushed.error();
  const std::string degraded_line = "nearby advert send: transport DEGRADED";
  auto degraded = a.wait_for_log(degraded_line, 1, kEventWaitMs);
  ASSERT_TRUE(degraded) << a.log_text();
  EXPECT_EQ(count_of(degraded->substr(0, degraded->find(degraded_line)), "nearby advert send failed (transient): "), 4u)
      << *degraded;
  auto snapshot = nlohmann::json::parse(a.call(3, "debug_snapshot").back());
  auto doc = nlohmann::json::parse(snapshot.value("ok", "{}"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << snapshot.dump();
  EXPECT_GE(doc["metrics"]["counters"].value("discovery.transport_degraded", 0), 1) << doc["metrics"].dump();
  // A mark sent on B's host while A has no address: whatever of A's the
  // capture hears after it, A sent with its address back.
  const std::string mark = "capture mark: A has no address";
  ASSERT_TRUE(send_nearby_datagram((*pair)->b(), mark));
  ASSERT_TRUE(wait_heard(*hosts.capture, mark, kEventWaitMs));

  auto restored = (*pair)->restore_ipv4((*pair)->a());
  ASSERT_TRUE(restored) << restored.error();
  auto resumed = a.wait_for_log("nearby advert send: discovery socket re-created — resuming", 1, kEventWaitMs);
  ASSERT_TRUE(resumed) << a.log_text();
  EXPECT_TRUE(wait_heard_after_mark(*hosts.capture, mark, a_id, kEventWaitMs)) << "A's adverts did not come back";
  // Whether B held A through the gap or lost it and heard it again, A is listed.
  if (!b.events_read("onNearbyDeviceLost").empty()) {
    auto second_sight = [&, seen = 0](const nlohmann::json& p) mutable {
      return nearby_device_is(p, a_id) && ++seen == 2;
    };
    ASSERT_TRUE(b.next_event("onNearbyDeviceAppeared", kEventWaitMs, second_sight));
  }
  auto listed = nlohmann::json::parse(b.call(3, "list_unified_devices").back());
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["device_id"], a_id);
  EXPECT_EQ(listed["ok"][0]["on_lan"], true);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

// A host in a namespace of its own with only loopback: no LAN address at all.
TEST(InvokeNearbyNet, WithoutALanAddressVisibilityAndAQuickShareCardAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  TempDir home;
  InvokeProcess p(home.path(), {"unshare", "--net", sibling_program("qv-invoke")});
  ASSERT_EQ(p.call(1, "new_core").back(), R"({"id":1,"ok":null})");
  struct Call {
    std::string cmd;
    std::string args;
    std::string want;  // the answer's "ok", or of its "err" the code and message
  };
  const std::vector<Call> calls = {
      {"set_nearby_visible", R"({"visible":true,"timeoutSecs":0})",
       R"({"code":"NoRadioAvailable","message":"no radio available: no radio can carry visibility — connect to Wi-Fi, or turn Bluetooth on and make this device visible"})"},
      {"is_nearby_visible", "", "false"},
      {"set_nearby_visible", R"({"visible":false,"timeoutSecs":0})", "null"},
      {"rescan_nearby", "",
       R"({"code":"InvalidArgument","message":"nearby scan not running: start the Nearby scan first"})"},
      {"is_nearby_discovering", "", "false"},
      {"list_unified_devices", "", "[]"},
      // Not visible, so no BLE rendezvous either: no lane can carry a card.
      {"quick_share_show", "",
       R"({"code":"NoRadioAvailable","message":"no radio available: this device has no reachable LAN address and no BLE rendezvous — connect to Wi-Fi, or turn Bluetooth on and make this device visible"})"},
  };
  int id = 2;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    auto answer = nlohmann::json::parse(p.call(id++, c.cmd, c.args).back());
    nlohmann::json got = answer.contains("ok") ? answer["ok"] : nlohmann::json{{"code", answer["err"]["code"]}, {"message", answer["err"]["message"]}};
    EXPECT_EQ(got, nlohmann::json::parse(c.want)) << answer.dump();
  }
  EXPECT_EQ(p.finish(), 0);
}

// The account lane: two devices of one account find each other by their
// signed adverts, heard on the real discovery port across the veth. The
// silence after which a device is lost runs on the hosts' real clocks here
// (its bound is the stepped-clock test of the lane itself), so the last step
// waits for it, shortened to three adverts' silence.
TEST(InvokeNearbyNet, TwoDevicesOfOneAccountFindEachOtherOnTheAccountLane) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  NearbyHosts hosts;
  ASSERT_TRUE(hosts.start(**pair, true, true, {}, R"({"advert_lost_after": 6000})"));
  InvokeProcess& a = *hosts.a;
  InvokeProcess& b = *hosts.b;
  EXPECT_EQ(a.call(2, "is_discovering").back(), R"({"id":2,"ok":false})");
  ASSERT_EQ(a.call(3, "start_discovery").back(), R"({"id":3,"ok":null})");
  ASSERT_EQ(b.call(3, "start_discovery").back(), R"({"id":3,"ok":null})");
  EXPECT_EQ(a.call(4, "is_discovering").back(), R"({"id":4,"ok":true})");

  auto on_a = a.next_event("onPeerAppeared", kEventWaitMs);
  auto on_b = b.next_event("onPeerAppeared", kEventWaitMs);
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ((*on_a)["controlAddr"], "10.77.0.2:53318");
  EXPECT_EQ((*on_b)["controlAddr"], "10.77.0.1:53318");
  const std::string b_id = (*on_a)["deviceId"], a_id = (*on_b)["deviceId"];
  EXPECT_TRUE(crypto::is_lower_hex(a_id, 64)) << a_id;
  EXPECT_NE(a_id, b_id);
  EXPECT_EQ((*on_a)["cert"]["deviceId"], b_id);
  EXPECT_EQ((*on_a)["cert"]["name"], "Beta");
  EXPECT_EQ((*on_a)["cert"]["isSelf"], false);
  // Bridged into A's unified list as a same-account device on the LAN.
  auto listed = nlohmann::json::parse(a.call(5, "list_unified_devices").back());
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  auto row = std::find_if(listed["ok"].begin(), listed["ok"].end(),
                          [&](const nlohmann::json& r) { return r.value("device_id", "") == b_id; });
  ASSERT_NE(row, listed["ok"].end()) << listed.dump();
  EXPECT_EQ((*row)["on_lan"], true);
  EXPECT_EQ((*row)["lan_control_addr"], "10.77.0.2:53318");
  EXPECT_EQ((*row)["same_account"], true);
  EXPECT_EQ((*row)["display_name"], "Beta");

  // A's advert as B's host heard it on the group.
  ASSERT_TRUE(wait_heard(*hosts.capture, "membershipSig", kEventWaitMs));
  const auto heard = hosts.capture->heard_with("membershipSig");
  EXPECT_EQ(keys_in_order(heard.front().text),
            (std::vector<std::string>{"accountId", "cert", "membershipSig", "nonceTs", "enrollPort", "fingerprint",
                                      "protocol"}));
  auto advert = nlohmann::json::parse(heard.front().text);
  EXPECT_EQ(advert["membershipSig"].get<std::string>().size(), 86u);
  EXPECT_EQ(advert["enrollPort"], 53319);
  EXPECT_EQ(advert["protocol"], "https");

  ASSERT_EQ(b.call(5, "stop_discovery").back(), R"({"id":5,"ok":null})");
  EXPECT_EQ(b.call(6, "is_discovering").back(), R"({"id":6,"ok":false})");
  auto lost = a.next_event("onPeerLost", kEventWaitMs);
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["deviceId"], b_id);
}

// Two accounts made friends with no server: A's visible advert carries one
// rotating tag, and B knows A's device by it alone.
TEST(InvokeNearbyNet, AFriendsVisibleAdvertIsKnownByItsRotatingTagWithNoServer) {
  auto pair = NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  NearbyHosts hosts;
  hosts.befriend = std::vector<std::string>{};
  ASSERT_TRUE(hosts.start(**pair, false, true, {},  {},
                          {.log = "qv::svc::friends=info", .stderr_file = hosts.home_b.path() / "qv-invoke.err"}));
  InvokeProcess& a = *hosts.a;
  InvokeProcess& b = *hosts.b;
  ASSERT_EQ(b.call(2, "register_unified_listeners").back(), R"({"id":2,"ok":null})");
  ASSERT_EQ(a.call(3, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").back(), R"({"id":3,"ok":null})");
  ASSERT_EQ(b.call(4, "start_nearby_discovery").back(), R"({"id":4,"ok":null})");
  auto nearby = b.next_event("onNearbyDeviceAppeared", kEventWaitMs);
  ASSERT_TRUE(nearby);
  const std::string a_id = (*nearby)["device"]["device_id"];

  ASSERT_TRUE(wait_heard(*hosts.capture, a_id, kEventWaitMs));
  auto advert = nlohmann::json::parse(hosts.capture->heard_with(a_id).front().text, nullptr, false);
  ASSERT_TRUE(advert.is_object());
  ASSERT_TRUE(advert.contains("friendTokens")) << advert.dump();
  ASSERT_EQ(advert["friendTokens"].size(), 1u) << advert.dump();
  EXPECT_TRUE(crypto::is_lower_hex(advert["friendTokens"][0].get<std::string>(), 16)) << advert.dump();

  EXPECT_TRUE(b.wait_for_log("friend recognised on LAN with no server call (rotating advert tag)", 1, kEventWaitMs))
      << b.log_text();
  const std::string a_account = hosts.friends["a"];
  const auto listed = nlohmann::json::parse(b.call(5, "list_unified_devices").back());
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  const auto row = std::find_if(listed["ok"].begin(), listed["ok"].end(),
                                [&](const nlohmann::json& r) { return r.value("device_id", "") == a_id; });
  ASSERT_NE(row, listed["ok"].end()) << listed.dump();
  EXPECT_EQ((*row)["friend_account_id"], a_account);
  EXPECT_EQ((*row)["tier"], "friend");
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
}  // namespace qv::testing
