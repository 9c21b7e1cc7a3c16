// Two command hosts in two network namespaces: one made visible, the other
// scanning. What the scanner reports is what a real advert, sent every 2 s on
// the real ports, carried across the veth.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace {

std::string nearby_data_folder(const TempDir& home) { return (home.path() / "com.quorvane.app").string(); }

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
  (void)nlohmann::json::parse(object_text, keep_order);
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
    TempDir home_a, home_b;
    ASSERT_TRUE(run_command_with_timeout({sibling_program("qv-fixture"), "provision", nearby_data_folder(home_a), "Alpha"}, {}, 60'000)
                    .exited_ok());
    auto made_b = c.one_account ? run_command_with_timeout({sibling_program("qv-fixture"), "join", nearby_data_folder(home_a),
                                                            nearby_data_folder(home_b), "Beta"},
                                                           {}, 60'000)
                                : run_command_with_timeout(
                                      {sibling_program("qv-fixture"), "provision", nearby_data_folder(home_b), "Beta"}, {}, 60'000);
    ASSERT_TRUE(made_b.exited_ok()) << made_b.err;

    InvokeProcess a(home_a.path(), NetnsPair::in_ns((*pair)->a(), {sibling_program("qv-invoke")}));
    InvokeProcess b(home_b.path(), NetnsPair::in_ns((*pair)->b(), {sibling_program("qv-invoke")}));
    ASSERT_EQ(a.call(1, "new_core").back(), R"({"id":1,"ok":null})");
    ASSERT_EQ(b.call(1, "new_core").back(), R"({"id":1,"ok":null})");
    ASSERT_EQ(b.call(2, "register_unified_listeners").back(), R"({"id":2,"ok":null})");
    ASSERT_EQ(a.call(3, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})").back(), R"({"id":3,"ok":null})");
    ASSERT_EQ(b.call(4, "start_nearby_discovery").back(), R"({"id":4,"ok":null})");
    EXPECT_EQ(b.call(5, "is_nearby_discovering").back(), R"({"id":5,"ok":true})");
    EXPECT_EQ(a.call(6, "is_nearby_visible").back(), R"({"id":6,"ok":true})");

    auto nearby = b.next_event("onNearbyDeviceAppeared", 15'000);
    ASSERT_TRUE(nearby);
    const auto& device = (*nearby)["device"];
    EXPECT_EQ(device["control_addr"], "10.77.0.1:53318");
    EXPECT_EQ(device["os"], "linux");
    const std::string a_id = device["device_id"];
    auto unified = b.next_event("onUnifiedDeviceAppeared", 15'000);
    ASSERT_TRUE(unified);
    EXPECT_EQ((*unified)["device"]["device_id"], a_id);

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
    // The rescan cool-down starts at its full length and counts down.
    auto first = nlohmann::json::parse(b.call(9, "rescan_nearby").back());
    EXPECT_EQ(first["ok"], 15000) << first.dump();
    auto second = nlohmann::json::parse(b.call(10, "rescan_nearby").back());
    ASSERT_TRUE(second["ok"].is_number_unsigned()) << second.dump();
    EXPECT_LT(second["ok"].get<std::uint32_t>(), 15000u);
    // A does not scan, and never lists itself.
    EXPECT_EQ(a.call(8, "list_unified_devices").back(), R"({"id":8,"ok":[]})");

    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
  }
}

// A host in a namespace of its own with only loopback: no LAN address at all.
TEST(InvokeNearbyNet, WithoutALanAddressVisibilityIsRefusedAndNothingChanges) {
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

}  // namespace
}  // namespace qv::testing
